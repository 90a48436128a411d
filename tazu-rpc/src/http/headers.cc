#include "tazu_rpc/http/headers.h"

#include <algorithm>

#include "ascii/case.h"

namespace tazu_rpc::http {

std::string ascii_lower(std::string_view text) { return ascii::Lower(text); }

bool ascii_iequals(std::string_view a, std::string_view b) {
  return ascii::EqualsIgnoringCase(a, b);
}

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

bool is_visible_header_value(std::string_view value) {
  return std::all_of(value.begin(), value.end(), [](char c) {
    auto b = static_cast<unsigned char>(c);
    return b == '\t' || (b >= 0x20 && b <= 0x7E);
  });
}

bool is_valid_header_value(std::string_view value) {
  return std::all_of(value.begin(), value.end(), [](char c) {
    auto b = static_cast<unsigned char>(c);
    return b == '\t' || (b >= 0x20 && b != 0x7F);
  });
}

bool is_header_name(std::string_view name) {
  if (name.empty()) return false;
  return std::all_of(name.begin(), name.end(), [](char c) {
    auto b = static_cast<unsigned char>(c);
    if ((b >= 'a' && b <= 'z') || (b >= 'A' && b <= 'Z') || (b >= '0' && b <= '9')) return true;
    return std::string_view("!#$%&'*+-.^_`|~").find(c) != std::string_view::npos;
  });
}

std::optional<std::string_view> first_visible(const HeaderMap& headers, std::string_view name) {
  auto value = headers.first(name);
  if (!value || !is_visible_header_value(*value)) return std::nullopt;
  return value;
}

}  // namespace tazu_rpc::http
