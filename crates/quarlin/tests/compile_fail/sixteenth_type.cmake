# Two types added in full (enum, list, dispatch, rows) to the 14 accepted: the 16th must not
# compile, since the vector test passes have no row for it.
set(MESSAGE "a 16th accepted type")
change(quarlin/relocation.hpp [[    Field21 = 17,
]] [[    Field21 = 17,
    Field22 = 10,
    Field23 = 11,
]])
change(quarlin/relocation.hpp [[std::array<RelocationKind, 14> relocation_kinds]]
       [[std::array<RelocationKind, 16> relocation_kinds]])
change(quarlin/relocation.hpp [[    RelocationKind::Run,
]] [[    RelocationKind::Run,
    RelocationKind::Field22,
    RelocationKind::Field23,
]])
change(quarlin/detail/relocation_inline.hpp [[        case Field21:
]] [[        case Field22:
            return known.template operator()<Field22>();
        case Field23:
            return known.template operator()<Field23>();
        case Field21:
]])
change(quarlin/detail/relocation_rules.hpp [[    table[17] = low_field("Field21", 21, 0);
]] [[    table[17] = low_field("Field21", 21, 0);
    table[10] = low_field("Field22", 22, 0);
    table[11] = low_field("Field23", 23, 0);
]])
