#include "python/methods.hpp"

namespace vyr::py {

void check_row_arity(const Doc& doc, std::size_t arity) {
    if (doc.signature == nullptr || Parameters(std::string(doc.name) + "()", doc.signature).size() != arity) {
        fault(std::string("the signature of ") + doc.name + " does not match its function");
    }
}

}  // namespace vyr::py
