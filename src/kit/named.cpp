// named.cpp: the check of named.hpp that a handler reads the arguments it is declared with.
#include "kit/kit.hpp"
#include "kit/named.hpp"

namespace kit {

namespace detail {
void check_names(std::string_view function, const Signature &sig, const std::string_view *names,
                 std::size_t n) {
    bool same = sig.params.size() == n;
    for (std::size_t i = 0; same && i < n; ++i) same = sig.params[i].name == names[i];
    if (same) return;
    std::string declared, read;
    for (std::size_t i = 0; i < sig.params.size(); ++i) declared += (i ? ", " : "") + sig.params[i].name;
    for (std::size_t i = 0; i < n; ++i) read += (i ? ", " : "") + std::string(names[i]);
    raise(PyExc_TypeError, std::string(function) + "(): the handler reads the arguments (" + read +
                               ") but is declared with (" + declared + ")");
}
}  // namespace detail

}  // namespace kit
