# Writes OUTPUT, a C++ source defining landing_page_asset() and
# client_module_asset() over the bytes of the files LANDING and CLIENT.
# Run as a script: cmake -DOUTPUT=... -DLANDING=... -DCLIENT=... -P EmbedAssets.cmake
function(corvane_bytes_of path out)
  file(READ "${path}" hex HEX)
  string(REGEX REPLACE "([0-9a-f][0-9a-f])" "0x\\1," bytes "${hex}")
  set(${out} "${bytes}" PARENT_SCOPE)
endfunction()
corvane_bytes_of("${LANDING}" landing)
corvane_bytes_of("${CLIENT}" client)
file(WRITE "${OUTPUT}.tmp"
"// Generated from tazu-rpc/assets at build time; do not edit.
#include \"tazu_rpc/http/pages.h\"

namespace tazu_rpc::http {
namespace {
constexpr unsigned char kLandingPage[] = {${landing}};
constexpr unsigned char kClientModule[] = {${client}};
}  // namespace

std::string_view landing_page_asset() {
  return {reinterpret_cast<const char*>(kLandingPage), sizeof kLandingPage};
}
std::string_view client_module_asset() {
  return {reinterpret_cast<const char*>(kClientModule), sizeof kClientModule};
}

}  // namespace tazu_rpc::http
")
file(COPY_FILE "${OUTPUT}.tmp" "${OUTPUT}" ONLY_IF_DIFFERENT)
file(REMOVE "${OUTPUT}.tmp")
