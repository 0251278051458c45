// Task results in buckets: a handler that finds many items hands them to a
// bucket dumper, which moves them into its task's result list a bucket at a
// time, so the browser fetches whole buckets while the task still runs and
// the task's lock is taken once per bucket, never during a directory fetch.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "common/core/vl_result.h"
#include "common/core/vl_string.h"
#include "common/core/vl_sync.h"
#include "common/runtime/vl_task_item.h"

namespace vl::qv::ui {

// Bucket size when the request names none (or no number).
inline constexpr std::uint32_t kDefaultBucketSize = 100;

class VLTaskBucketDumper : public CMTACritSecImpl {
public:
    // The bucket size is the request's NUMITEMS.
    VLTaskBucketDumper(const VLTaskItem& xTask, const VLStringWCHAR& sRequest);
    // Delivers what is still pending (unless the task was stopped).
    ~VLTaskBucketDumper() override;
    VLTaskBucketDumper(const VLTaskBucketDumper&) = delete;
    VLTaskBucketDumper& operator=(const VLTaskBucketDumper&) = delete;

    VLResult AddItem(const VLStringWCHAR& sItem);
    // Adds one item and delivers a full bucket: 67 or 68 when the task was
    // asked to pause or stop (the caller then ends its work), 173 when the
    // task cannot be locked.
    VLResult AddItemUTF8(const std::string& sItem);
    VLResult AppendPending(const std::string& sItem);
    // Without force, only a full bucket is delivered.
    VLResult Flush(bool bForce);
    VLResult Clear();

    std::uint32_t GetBucketSize() const { return m_nBucketSize; }

private:
    VLTaskItem m_xTask;
    std::uint32_t m_nBucketSize = kDefaultBucketSize;
    std::int32_t m_nPending = 0;
    std::vector<std::string> m_lstPending;
};

// "<name>" or "</name>".
VLStringWCHAR MakeXMLTag(const VLStringWCHAR& sName, bool bClosing);

// The raw inner text of the next element of the tag at or after nPosition;
// nPosition moves past it. 147 when there is none. An element without its
// closing tag runs to the end of the text, and the walk ends after it.
VLResult ExtractNextXMLElement(const VLStringWCHAR& sText, const VLStringWCHAR& sTag, std::size_t& nPosition,
                               VLStringWCHAR& sValue);

// "The requested data is not available."
inline constexpr VLResult VLR_DATA_NOT_AVAILABLE = 147;

}  // namespace vl::qv::ui
