# A type added to the enum and the dispatch but given no row: it must not compile, since it would
# pass every test and write nothing.
set(MESSAGE "a RelocationKind without a row in rules")
change(quarlin/relocation.hpp [[    Field21 = 17,
]] [[    Field21 = 17,
    Field22 = 10,
]])
change(quarlin/detail/relocation_inline.hpp [[        case Field21:
]] [[        case Field22:
            return known.template operator()<Field22>();
        case Field21:
]])
