// The comparison interface mixed into lists, property-map rows and records.
#pragma once

#include <cstdint>

namespace vl {

template <class T>
class CComparable {
public:
    virtual ~CComparable() = default;
    // Negative, 0 or positive as this sorts before, with or after other.
    virtual std::int32_t Compare(const T& other) const = 0;
};

}  // namespace vl
