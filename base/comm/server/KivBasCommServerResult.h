// Result codes that the store server answers with and that no lower layer
// names: refused access, a name already in use and an outdated state id.
#pragma once

#include "base/KivBasResult.h"

// A command's state id is not the item's current one; nothing changed.
constexpr int KIV_E_STATE_ID_OUTDATED = detail::KivOwn(0xE0010128u);
// A sub-item name is already used under the key (by any kind of sub-item), or
// already recorded for this client.
constexpr int KIV_E_NAME_IN_USE = detail::KivOwn(0xE0010129u);
// The creator's rights share no bit with the mask of the client's access class.
constexpr int KIV_E_STORE_ACCESS_REFUSED = detail::KivOwn(0xE0010134u);
