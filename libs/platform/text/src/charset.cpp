#include "platform/text/charset.hpp"

#include <iconv.h>

#include <array>
#include <cerrno>

#include "platform/text/utf8.hpp"

namespace platform::text {
namespace {

bool is_http_space(char c) { return c == ' ' || c == '\t'; }

std::string_view trim_http_space(std::string_view s) {
  while (!s.empty() && is_http_space(s.front())) s.remove_prefix(1);
  while (!s.empty() && is_http_space(s.back())) s.remove_suffix(1);
  return s;
}

std::string ascii_lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c + 32);
  }
  return out;
}

bool is_label_char(char c) {
  return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '_' || c == '.' || c == ':';
}

enum class Encoding { kUtf8, kUtf16Le, kUtf16Be, kOther };

struct Resolved {
  Encoding encoding = Encoding::kUtf8;
  std::string iconv_name;  // for kOther
};

// Maps a content-type label to the decoder that web clients use for it.
Resolved resolve_label(std::string_view charset) {
  std::string label = ascii_lower(trim_http_space(charset));
  if (label.empty() || label == "utf-8" || label == "utf8" || label == "unicode-1-1-utf-8") return {};
  for (char c : label) {
    if (!is_label_char(c)) return {};  // nothing that iconv could read as an option
  }
  static constexpr std::array kWindows1252 = {
      "us-ascii", "ascii", "iso-8859-1", "iso8859-1", "iso88591", "iso_8859-1", "iso_8859-1:1987",
      "latin1", "l1", "cp819", "ibm819", "csisolatin1", "x-cp1252", "cp1252", "windows-1252"};
  for (std::string_view name : kWindows1252) {
    if (label == name) return {Encoding::kOther, "CP1252"};
  }
  if (label == "utf-16" || label == "utf-16le" || label == "unicode" || label == "ucs-2" ||
      label == "csunicode" || label == "iso-10646-ucs-2") {
    return {Encoding::kUtf16Le, "UTF-16LE"};
  }
  if (label == "utf-16be" || label == "unicodefffe") return {Encoding::kUtf16Be, "UTF-16BE"};
  return {Encoding::kOther, label};
}

void decode_utf8(std::string_view bytes, Ending ending, std::string& out) {
  out.reserve(out.size() + bytes.size());
  std::size_t i = 0;
  while (i < bytes.size()) {
    Decoded d = decode_at(bytes, i);
    if (d.valid) {
      out.append(bytes.substr(i, d.length));
    } else {
      auto lead = static_cast<unsigned char>(bytes[i]);
      bool cut_short = i + d.length == bytes.size() && lead >= 0xc2 && lead <= 0xf4;
      if (!(cut_short && ending == Ending::kTruncated)) out.append(kReplacement);
    }
    i += d.length;
  }
}

// False when iconv does not know the encoding.
bool decode_iconv(std::string_view bytes, const std::string& from, std::size_t unit, Ending ending,
                  std::string& out) {
  iconv_t cd = iconv_open("UTF-8", from.c_str());
  if (cd == reinterpret_cast<iconv_t>(-1)) return false;
  char* in = const_cast<char*>(bytes.data());  // iconv's signature; the input is not written
  std::size_t in_left = bytes.size();
  std::array<char, 4096> buffer;
  for (;;) {
    char* out_ptr = buffer.data();
    std::size_t out_left = buffer.size();
    std::size_t result = iconv(cd, in_left > 0 ? &in : nullptr, &in_left, &out_ptr, &out_left);
    int error = errno;
    out.append(buffer.data(), static_cast<std::size_t>(out_ptr - buffer.data()));
    if (result != static_cast<std::size_t>(-1)) {
      if (in_left == 0) {
        // Flush any shift state of stateful encodings.
        out_ptr = buffer.data();
        out_left = buffer.size();
        iconv(cd, nullptr, nullptr, &out_ptr, &out_left);
        out.append(buffer.data(), static_cast<std::size_t>(out_ptr - buffer.data()));
        break;
      }
      continue;
    }
    if (error == E2BIG) continue;
    if (error == EILSEQ) {
      out.append(kReplacement);
      std::size_t skip = std::min(unit, in_left);
      in += skip;
      in_left -= skip;
      iconv(cd, nullptr, nullptr, nullptr, nullptr);
      if (in_left == 0) break;
      continue;
    }
    // EINVAL: the input ends inside a character.
    if (ending == Ending::kComplete) out.append(kReplacement);
    break;
  }
  iconv_close(cd);
  return true;
}

}  // namespace

std::optional<std::string> charset_parameter(std::string_view content_type) {
  std::size_t i = content_type.find(';');
  if (i == std::string_view::npos) return std::nullopt;
  ++i;
  const std::size_t n = content_type.size();
  while (i < n) {
    // One parameter: name, "=", then a token or a quoted string, up to ";".
    std::size_t name_end = i;
    while (name_end < n && content_type[name_end] != '=' && content_type[name_end] != ';') ++name_end;
    std::string name = ascii_lower(trim_http_space(content_type.substr(i, name_end - i)));
    if (name_end >= n || content_type[name_end] == ';') {
      i = name_end + 1;
      continue;
    }
    std::size_t v = name_end + 1;
    while (v < n && is_http_space(content_type[v])) ++v;
    std::string value;
    if (v < n && content_type[v] == '"') {
      ++v;
      while (v < n && content_type[v] != '"') {
        if (content_type[v] == '\\' && v + 1 < n) ++v;
        value.push_back(content_type[v++]);
      }
      while (v < n && content_type[v] != ';') ++v;
    } else {
      std::size_t value_end = v;
      while (value_end < n && content_type[value_end] != ';') ++value_end;
      value = std::string(trim_http_space(content_type.substr(v, value_end - v)));
      v = value_end;
    }
    if (name == "charset") return value;
    i = v + 1;
  }
  return std::nullopt;
}

std::string decode(std::string_view bytes, std::string_view charset, Ending ending) {
  Resolved resolved = resolve_label(charset);
  if (bytes.substr(0, 3) == "\xef\xbb\xbf") {
    resolved = {};
    bytes.remove_prefix(3);
  } else if (bytes.substr(0, 2) == "\xff\xfe") {
    resolved = {Encoding::kUtf16Le, "UTF-16LE"};
    bytes.remove_prefix(2);
  } else if (bytes.substr(0, 2) == "\xfe\xff") {
    resolved = {Encoding::kUtf16Be, "UTF-16BE"};
    bytes.remove_prefix(2);
  }
  std::string out;
  if (resolved.encoding != Encoding::kUtf8) {
    std::size_t unit = resolved.encoding == Encoding::kOther ? 1 : 2;
    if (decode_iconv(bytes, resolved.iconv_name, unit, ending, out)) return out;
    out.clear();
  }
  decode_utf8(bytes, ending, out);
  return out;
}

}  // namespace platform::text
