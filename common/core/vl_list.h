// Thread-safe ordered collections: VLList<T> keeps its items in a vector
// guarded by its own critical section; VLListXML<T> adds XML persistence so a
// list can be a record member (a nested-object row) or be stored on its own.
#pragma once

#include <cstdint>
#include <type_traits>
#include <vector>

#include "common/core/vl_comparable.h"
#include "common/core/vl_string.h"
#include "common/core/vl_sync.h"
#include "common/core/vl_xml.h"
#include "common/core/vl_xml_persistence.h"

namespace vl {

template <class T>
class VLCollection {
public:
    virtual ~VLCollection() = default;
    virtual void Clear() = 0;
    virtual std::uint32_t GetCount() = 0;
    virtual bool Add(const T& item) = 0;
};

template <class T>
class VLList : public VLCollection<T>, public CMTACritSecImpl, public CComparable<VLList<T>> {
public:
    VLList() = default;
    // Copies the items under the source's lock; the copy has its own lock.
    VLList(const VLList& other) : CMTACritSecImpl() {
        auto& source = const_cast<VLList&>(other);
        CMTALock lock(static_cast<CMultiThreadedAccess*>(&source));
        m_items = source.m_items;
    }
    VLList& operator=(const VLList& other) {
        if (this == &other) return *this;
        std::vector<T> copy;
        {
            auto& source = const_cast<VLList&>(other);
            CMTALock lock(static_cast<CMultiThreadedAccess*>(&source));
            copy = source.m_items;
        }
        CMTALock lock(static_cast<CMultiThreadedAccess*>(this));
        m_items = std::move(copy);
        return *this;
    }
    ~VLList() override { Clear(); }

    // Clear and GetCount go on even when the lock cannot be taken.
    void Clear() override {
        CMTALock lock(static_cast<CMultiThreadedAccess*>(this));
        m_items.clear();
    }
    std::uint32_t GetCount() override {
        CMTALock lock(static_cast<CMultiThreadedAccess*>(this));
        return static_cast<std::uint32_t>(m_items.size());
    }
    // False when the lock cannot be taken (two attempts).
    bool Add(const T& item) override {
        CMTALock lock(static_cast<CMultiThreadedAccess*>(this));
        if (!lock.IsLocked() && !lock.Lock()) return false;
        m_items.push_back(item);
        return true;
    }
    // False for an index at or past the count (output unchanged) or when the
    // lock cannot be taken.
    bool GetAt(std::uint32_t index, T& item) {
        CMTALock lock(static_cast<CMultiThreadedAccess*>(this));
        if (!lock.IsLocked() && !lock.Lock()) return false;
        if (index >= m_items.size()) return false;
        item = m_items[index];
        return true;
    }
    // Two lists never compare equal.
    std::int32_t Compare(const VLList&) const override { return 1; }

protected:
    std::vector<T> m_items;
};

// T is VLStringWCHAR (items are text elements) or a persistent record whose
// root section tag is the item element name.
template <class T>
class VLListXML : public VLList<T>, public CXMLPersistence {
public:
    VLListXML(VLStringWCHAR listElementName, VLStringWCHAR itemElementName)
        : m_listElementName(std::move(listElementName)), m_itemElementName(std::move(itemElementName)) {}

    const VLStringWCHAR& GetListElementName() const { return m_listElementName; }
    const VLStringWCHAR& GetItemElementName() const { return m_itemElementName; }

    VLResult GetPropertyMap(CXMLPropertyMap&) override { return DefaultHook(); }

    // Replaces the items. A missing list element gives its read result and an
    // empty list; a bad item is skipped; the result is that of the last item.
    VLResult LoadPropertiesFromXML(const VLStringWCHAR& xml, CXMLPropertyMap&) override {
        CMTALock lock(static_cast<CMultiThreadedAccess*>(this));
        this->m_items.clear();
        VLStringWCHAR inner;
        VLResult r = GetXMLElement(xml, m_listElementName, inner);
        if (VLFailed(r)) return r;
        VLStringListW elements;
        GetXMLElementList(inner, m_itemElementName, elements, false, true);
        for (const VLStringWCHAR& element : elements) {
            if constexpr (std::is_same_v<T, VLStringWCHAR>) {
                VLStringWCHAR value;
                r = GetXMLElement(element, m_itemElementName, value, true, false);
                if (VLSucceeded(r)) this->m_items.push_back(std::move(value));
            } else {
                T item;
                r = item.LoadFromXML(element);
                if (VLSucceeded(r)) this->m_items.push_back(item);
            }
        }
        return r;
    }

    VLResult SavePropertiesToXML(std::int32_t depth, std::uint32_t flags, CXMLPropertyMap&,
                                 VLStringWCHAR& out) override {
        out.clear();
        const std::uint32_t sectionFlags = XMLSectionFlags(flags);
        CMTALock lock(static_cast<CMultiThreadedAccess*>(this));
        VLStringWCHAR items;
        for (T& item : this->m_items) {
            if constexpr (std::is_same_v<T, VLStringWCHAR>) {
                const std::uint32_t itemFlags = (flags & XMLLayoutCompact) != 0 ? 0 : XMLLayoutLine;
                items += PutXMLElement(item, m_itemElementName, depth + 1, itemFlags, true);
            } else {
                VLStringWCHAR text;
                const VLResult r = item.SaveToXML(text, depth + 1, sectionFlags);
                if (VLFailed(r)) {
                    out.clear();
                    return r;
                }
                items += text;
            }
        }
        out = PutXMLElement(items, m_listElementName, depth, sectionFlags, false);
        return VLR_SUCCESS;
    }

private:
    VLStringWCHAR m_listElementName;
    VLStringWCHAR m_itemElementName;
};

}  // namespace vl
