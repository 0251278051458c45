/*
 * Builds shared task signers that later changes to the source signer do not reach.
 */
#include "common/net/vl_task_signature.h"

namespace vl {

VLTaskSignaturePtr MakeTaskSignature(const VLXMLMessageSignature& signature) {
    return std::make_shared<VLTaskSignatureAdapter>(signature);
}

}  // namespace vl
