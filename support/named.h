// An enum's values stated once, each with its JSON token and the name a
// printer shows: one table gives both, and these look them up.
#ifndef SUPPORT_NAMED_H_
#define SUPPORT_NAMED_H_

#include <cstddef>
#include <optional>
#include <string>

namespace s3wake {

template <typename Enum>
struct Named {
  Enum Id;
  const char *Token;  // for JSON: "no_return"
  const char *Name;   // for a person: "does not return"
};

template <typename Enum, std::size_t N>
constexpr const char *TokenOf(const Named<Enum> (&table)[N], Enum id) {
  for (const Named<Enum> &n : table) {
    if (n.Id == id) return n.Token;
  }
  return "?";
}

template <typename Enum, std::size_t N>
constexpr const char *NameOf(const Named<Enum> (&table)[N], Enum id) {
  for (const Named<Enum> &n : table) {
    if (n.Id == id) return n.Name;
  }
  return "?";
}

// The value whose token is `token`, if one is.
template <typename Enum, std::size_t N>
std::optional<Enum> FromToken(const Named<Enum> (&table)[N], const std::string &token) {
  for (const Named<Enum> &n : table) {
    if (token == n.Token) return n.Id;
  }
  return std::nullopt;
}

}  // namespace s3wake

#endif  // SUPPORT_NAMED_H_
