// The kinds of store items; a key's sub-item map of each kind names the children
// of that kind and their servers.
#pragma once

namespace detail {

struct KivBasCommElementType {
    enum Type : int {
        Key = 0,
        Value = 1,
        Channel = 2,  // callback channels too
        Lock = 3,
    };
};

}  // namespace detail
