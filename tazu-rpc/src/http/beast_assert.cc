// Boost's assertion handler for the sources that run Beast's request parser
// (they are built with BOOST_ENABLE_ASSERT_DEBUG_HANDLER: builds without
// NDEBUG come here, optimised builds check nothing, as before).
//
// One Beast assertion is wrong, and an anonymous client could end the process
// with it: the chunked-body parser of Boost 1.81, coming back to a last chunk
// ("0\r\n") whose trailer has not fully arrived, asserts that it holds at least
// five bytes, which is true only when a chunk came before it. A client that
// sends "0\r\n" and then one trailer byte at a time meets it. The code after
// the assertion handles that case correctly (it is what optimised builds run),
// so that one assertion goes on; every other one ends the process as assert
// does.

#include <cstdio>
#include <cstdlib>
#include <string_view>

namespace boost {
namespace {

bool IsBeastLastChunkLength(std::string_view expr, std::string_view file) {
  return expr == "n >= 5" && file.ends_with("beast/http/impl/basic_parser.ipp");
}

[[noreturn]] void Fail(const char* expr, const char* msg, const char* function, const char* file,
                       long line) {
  std::fprintf(stderr, "%s:%ld: %s: Assertion `%s' failed%s%s.\n", file, line, function, expr,
               msg ? ": " : "", msg ? msg : "");
  std::fflush(stderr);
  std::abort();
}

}  // namespace

void assertion_failed(const char* expr, const char* function, const char* file, long line) {
  if (IsBeastLastChunkLength(expr, file)) return;
  Fail(expr, nullptr, function, file, line);
}

void assertion_failed_msg(const char* expr, const char* msg, const char* function, const char* file,
                          long line) {
  Fail(expr, msg, function, file, line);
}

}  // namespace boost
