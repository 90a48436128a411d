/*
 * Keeps HTTP header fields in a list in the order they were added, with names stored in lower case
 * and matched regardless of case. Lookups scan that list and return views into the stored values,
 * so a view must not be used after its field is changed or removed.
 */
#include "tazu_rpc/http/headers.h"

#include <algorithm>

namespace tazu_rpc::http {

// Does not look for an existing field, so repeated names stay separate.
void HeaderMap::append(std::string_view name, std::string_view value) {
  fields_.push_back(HeaderField{ascii_lower(name), std::string(value)});
}

void HeaderMap::set(std::string_view name, std::string_view value) {
  auto first = std::find_if(fields_.begin(), fields_.end(),
                            [&](const HeaderField& f) { return ascii_iequals(f.name, name); });
  if (first == fields_.end()) {
    append(name, value);
    return;
  }
  // The first match keeps its position and later ones go: setting a to 9 in a=1, b=2, a=3 leaves
  // a=9, b=2.
  first->value = std::string(value);
  auto rest = std::remove_if(first + 1, fields_.end(),
                             [&](const HeaderField& f) { return ascii_iequals(f.name, name); });
  fields_.erase(rest, fields_.end());
}

size_t HeaderMap::remove(std::string_view name) {
  return std::erase_if(fields_, [&](const HeaderField& f) { return ascii_iequals(f.name, name); });
}

std::optional<std::string_view> HeaderMap::first(std::string_view name) const {
  for (const HeaderField& f : fields_) {
    if (ascii_iequals(f.name, name)) return std::string_view(f.value);
  }
  return std::nullopt;
}

size_t HeaderMap::count(std::string_view name) const {
  return std::count_if(fields_.begin(), fields_.end(),
                       [&](const HeaderField& f) { return ascii_iequals(f.name, name); });
}

std::vector<std::string_view> HeaderMap::all(std::string_view name) const {
  std::vector<std::string_view> out;
  for (const HeaderField& f : fields_) {
    if (ascii_iequals(f.name, name)) out.emplace_back(f.value);
  }
  return out;
}

// Only the first field is judged; a later visible one does not stand in for it.
std::optional<std::string_view> first_visible(const HeaderMap& headers, std::string_view name) {
  auto value = headers.first(name);
  if (!value || !is_visible_header_value(*value)) return std::nullopt;
  return value;
}

}  // namespace tazu_rpc::http
