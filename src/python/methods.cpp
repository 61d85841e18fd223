/*
 * Holds the non-constexpr function that stops a consteval row from compiling, and the check on a
 * kept row text.
 */
#include "python/methods.hpp"

namespace vyr::py {

void signature_does_not_match_function() {}

void keep_row_text(RowText& kept, const char* name, const char* signature) {
    // Text repeated unchanged is accepted again.
    if (kept.name != nullptr && (std::strcmp(kept.name, name) != 0 || std::strcmp(kept.signature, signature) != 0)) {
        fault(std::string("one entry point serves the rows ") + kept.name + " and " + name);
    }
    kept = {name, signature};
}

}  // namespace vyr::py
