#include "tools/load/report/json.h"

#include <cstdlib>

#include "common/json_text.h"

namespace fernwick::bench {
namespace {

class Parser {
 public:
  explicit Parser(std::string_view text) : s_(text) {}

  std::optional<Json> document() {
    Json v;
    if (!value(v, 0)) return std::nullopt;
    space();
    if (i_ != s_.size()) return std::nullopt;
    return v;
  }

 private:
  static constexpr int kMaxDepth = 64;

  void space() {
    while (i_ < s_.size() && (s_[i_] == ' ' || s_[i_] == '\t' || s_[i_] == '\n' || s_[i_] == '\r')) ++i_;
  }
  bool literal(std::string_view word) {
    if (s_.substr(i_, word.size()) != word) return false;
    i_ += word.size();
    return true;
  }

  bool value(Json& v, int depth) {
    if (depth > kMaxDepth) return false;
    space();
    if (i_ == s_.size()) return false;
    char c = s_[i_];
    if (c == '{') return object(v, depth);
    if (c == '[') return array(v, depth);
    if (c == '"') {
      v.kind = Json::Kind::String;
      return str(v.string);
    }
    if (literal("true")) {
      v.kind = Json::Kind::Bool;
      v.boolean = true;
      return true;
    }
    if (literal("false")) {
      v.kind = Json::Kind::Bool;
      return true;
    }
    if (literal("null")) return true;
    return number(v);
  }

  bool number(Json& v) {
    size_t start = i_;
    while (i_ < s_.size() && std::string_view("+-0123456789.eE").find(s_[i_]) != std::string_view::npos) ++i_;
    if (i_ == start) return false;
    std::string digits(s_.substr(start, i_ - start));
    char* end = nullptr;
    v.number = std::strtod(digits.c_str(), &end);
    v.kind = Json::Kind::Number;
    return end == digits.c_str() + digits.size();
  }

  bool str(std::string& out) {
    ++i_;  // opening quote
    while (i_ < s_.size()) {
      char c = s_[i_++];
      if (c == '"') return true;
      if (c != '\\') {
        out.push_back(c);
        continue;
      }
      if (i_ == s_.size()) return false;
      char e = s_[i_++];
      switch (e) {
        case 'n': out.push_back('\n'); break;
        case 't': out.push_back('\t'); break;
        case 'r': out.push_back('\r'); break;
        case 'b': out.push_back('\b'); break;
        case 'f': out.push_back('\f'); break;
        case 'u': {
          if (i_ + 4 > s_.size()) return false;
          unsigned code = static_cast<unsigned>(std::strtoul(std::string(s_.substr(i_, 4)).c_str(), nullptr, 16));
          i_ += 4;
          // Only the basic plane; the tool never writes surrogate pairs.
          if (code < 0x80) {
            out.push_back(static_cast<char>(code));
          } else if (code < 0x800) {
            out.push_back(static_cast<char>(0xc0 | (code >> 6)));
            out.push_back(static_cast<char>(0x80 | (code & 0x3f)));
          } else {
            out.push_back(static_cast<char>(0xe0 | (code >> 12)));
            out.push_back(static_cast<char>(0x80 | ((code >> 6) & 0x3f)));
            out.push_back(static_cast<char>(0x80 | (code & 0x3f)));
          }
          break;
        }
        default: out.push_back(e); break;
      }
    }
    return false;
  }

  // After the opening bracket: elements separated by commas, then `close`.
  template <typename Element>
  bool sequence(char close, Element&& element) {
    ++i_;
    space();
    if (i_ < s_.size() && s_[i_] == close) {
      ++i_;
      return true;
    }
    while (true) {
      if (!element()) return false;
      space();
      if (i_ == s_.size()) return false;
      char c = s_[i_++];
      if (c == close) return true;
      if (c != ',') return false;
    }
  }

  bool array(Json& v, int depth) {
    v.kind = Json::Kind::Array;
    return sequence(']', [&] {
      v.items.emplace_back();
      return value(v.items.back(), depth + 1);
    });
  }

  bool object(Json& v, int depth) {
    v.kind = Json::Kind::Object;
    return sequence('}', [&] {
      space();
      if (i_ == s_.size() || s_[i_] != '"') return false;
      std::string key;
      if (!str(key)) return false;
      space();
      if (i_ == s_.size() || s_[i_++] != ':') return false;
      v.members.push_back({std::move(key), Json{}});
      return value(v.members.back().second, depth + 1);
    });
  }

  std::string_view s_;
  size_t i_ = 0;
};

}  // namespace

const Json* Json::find(std::string_view key) const {
  for (const auto& [k, v] : members) {
    if (k == key) return &v;
  }
  return nullptr;
}

std::optional<double> Json::numberAt(std::string_view key) const {
  const Json* v = find(key);
  if (v == nullptr || v->kind != Kind::Number) return std::nullopt;
  return v->number;
}

std::string Json::stringAt(std::string_view key) const {
  const Json* v = find(key);
  if (v == nullptr || v->kind != Kind::String) return {};
  return v->string;
}

std::optional<Json> parseJson(std::string_view text) { return Parser(text).document(); }

std::string jsonQuote(std::string_view s) {
  std::string out;
  appendJsonString(out, s);
  return out;
}

}  // namespace fernwick::bench
