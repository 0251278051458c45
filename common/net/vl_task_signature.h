// Signs and checks task-item cache files with an XML message signer.
#pragma once

#include <memory>

#include "common/net/vl_xml_signature.h"
#include "common/runtime/vl_task_item.h"

namespace vl {

class VLTaskSignatureAdapter : public IVLTaskSignature {
public:
    // Keeps its own copy of the signer.
    explicit VLTaskSignatureAdapter(const VLXMLMessageSignature& signature) : m_signature(signature) {}

    bool IsSet() const override { return m_signature.IsSet(); }
    bool GenerateSignature(const std::string& text, std::string& signature) const override {
        return m_signature.GenerateSignature(text, signature);
    }
    bool VerifySignature(const std::string& text, const std::string& signature) const override {
        return m_signature.VerifySignature(text, signature);
    }

private:
    VLXMLMessageSignature m_signature;
};

// A shared task signer holding a copy of the given signer.
VLTaskSignaturePtr MakeTaskSignature(const VLXMLMessageSignature& signature);

}  // namespace vl
