/*
 * Turns bytes labelled with a charset into UTF-8, and finds that label in a content type. A label
 * is normalised and looked up by binary search in a constant table, whose row gives both the
 * reported encoding name and the decoder to run. A leading byte-order mark overrides the row, and
 * an unknown label falls back to UTF-8. UTF-8, UTF-16, windows-1252 and x-user-defined are decoded
 * by hand here; the other code pages go through iconv, with UTF-8 as the fallback when iconv
 * cannot open one. The decoders append to a caller's string and hold no state between calls. What
 * differs between them is the handling of malformed input and of input that ends inside a
 * character.
 */
#include "platform/text/charset.hpp"

#include <iconv.h>

#include <algorithm>
#include <array>
#include <iterator>
#include <cerrno>

#include "platform/text/utf8.hpp"

namespace platform::text {
namespace {

// Space and tab are the blanks allowed around header parameters. Label lookup uses the wider set
// in is_ascii_space.
bool is_http_space(char c) { return c == ' ' || c == '\t'; }

// Shrinks the view from both ends without copying, so the result still points into the caller's
// text. An all-blank input gives an empty view.
std::string_view trim_http_space(std::string_view s) {
  while (!s.empty() && is_http_space(s.front())) s.remove_prefix(1);
  while (!s.empty() && is_http_space(s.back())) s.remove_suffix(1);
  return s;
}

// Folds A-Z and leaves other bytes alone, whatever the locale. Parameter names and charset labels
// are both compared in this form.
std::string ascii_lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    // The two ASCII cases lie 32 apart: 'U' (85) becomes 'u' (117).
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c + 32);
  }
  return out;
}

// Selects the branch taken in decode(). The enum is scoped, so its kReplacement does not clash
// with the U+FFFD string kReplacement from utf8.hpp, which is what the unqualified name means in
// the functions below.
enum class Decoder {
  kUtf8,
  kUtf16Le,
  kUtf16Be,
  kWindows1252,
  kWindowsIconv,  // a windows-* code page through iconv, its holes in 0x80-0x9F the C1 controls
  kIconv,
  kReplacement,   // encodings refused for security: any content reads as one U+FFFD
  kUserDefined,   // bytes 0x80-0xFF are U+F780-U+F7FF
};

// The name reported to callers and the name given to iconv are separate because they can differ:
// GBK is opened as GB18030, and ISO-8859-8-I as ISO-8859-8. For decoders that do not use iconv,
// iconv_name is an empty string.
struct Encoding {
  std::string_view name;
  Decoder decoder;
  const char* iconv_name;  // for kWindowsIconv and kIconv
};

// One row of the lookup table. The label must be written in lower case, since find_label lowers
// its key before comparing; a row with a capital letter could not be matched.
struct Label {
  std::string_view label;
  Encoding encoding;
};

// The web's labels and the encodings they name, sorted by label. Legacy
// multi-byte encodings go to the iconv decoder closest to the web's (GBK is
// read as gb18030, Big5 as Big5-HKSCS, Shift_JIS as windows-31j, EUC-KR as
// windows-949, KOI8-U as KOI8-RU and x-mac-cyrillic as Mac Ukrainian).
constexpr Label kLabels[] = {
    {"866", {"IBM866", Decoder::kIconv, "IBM866"}},
    {"ansi_x3.4-1968", {"windows-1252", Decoder::kWindows1252, ""}},
    {"arabic", {"ISO-8859-6", Decoder::kIconv, "ISO-8859-6"}},
    {"ascii", {"windows-1252", Decoder::kWindows1252, ""}},
    {"asmo-708", {"ISO-8859-6", Decoder::kIconv, "ISO-8859-6"}},
    {"big5", {"Big5", Decoder::kIconv, "BIG5-HKSCS"}},
    {"big5-hkscs", {"Big5", Decoder::kIconv, "BIG5-HKSCS"}},
    {"chinese", {"GBK", Decoder::kIconv, "GB18030"}},
    {"cn-big5", {"Big5", Decoder::kIconv, "BIG5-HKSCS"}},
    {"cp1250", {"windows-1250", Decoder::kWindowsIconv, "CP1250"}},
    {"cp1251", {"windows-1251", Decoder::kWindowsIconv, "CP1251"}},
    {"cp1252", {"windows-1252", Decoder::kWindows1252, ""}},
    {"cp1253", {"windows-1253", Decoder::kWindowsIconv, "CP1253"}},
    {"cp1254", {"windows-1254", Decoder::kWindowsIconv, "CP1254"}},
    {"cp1255", {"windows-1255", Decoder::kWindowsIconv, "CP1255"}},
    {"cp1256", {"windows-1256", Decoder::kWindowsIconv, "CP1256"}},
    {"cp1257", {"windows-1257", Decoder::kWindowsIconv, "CP1257"}},
    {"cp1258", {"windows-1258", Decoder::kWindowsIconv, "CP1258"}},
    {"cp819", {"windows-1252", Decoder::kWindows1252, ""}},
    {"cp866", {"IBM866", Decoder::kIconv, "IBM866"}},
    {"csbig5", {"Big5", Decoder::kIconv, "BIG5-HKSCS"}},
    {"cseuckr", {"EUC-KR", Decoder::kIconv, "CP949"}},
    {"cseucpkdfmtjapanese", {"EUC-JP", Decoder::kIconv, "EUC-JP"}},
    {"csgb2312", {"GBK", Decoder::kIconv, "GB18030"}},
    {"csibm866", {"IBM866", Decoder::kIconv, "IBM866"}},
    {"csiso2022jp", {"ISO-2022-JP", Decoder::kIconv, "ISO-2022-JP"}},
    {"csiso2022kr", {"replacement", Decoder::kReplacement, ""}},
    {"csiso58gb231280", {"GBK", Decoder::kIconv, "GB18030"}},
    {"csiso88596e", {"ISO-8859-6", Decoder::kIconv, "ISO-8859-6"}},
    {"csiso88596i", {"ISO-8859-6", Decoder::kIconv, "ISO-8859-6"}},
    {"csiso88598e", {"ISO-8859-8", Decoder::kIconv, "ISO-8859-8"}},
    {"csiso88598i", {"ISO-8859-8-I", Decoder::kIconv, "ISO-8859-8"}},
    {"csisolatin1", {"windows-1252", Decoder::kWindows1252, ""}},
    {"csisolatin2", {"ISO-8859-2", Decoder::kIconv, "ISO-8859-2"}},
    {"csisolatin3", {"ISO-8859-3", Decoder::kIconv, "ISO-8859-3"}},
    {"csisolatin4", {"ISO-8859-4", Decoder::kIconv, "ISO-8859-4"}},
    {"csisolatin5", {"windows-1254", Decoder::kWindowsIconv, "CP1254"}},
    {"csisolatin6", {"ISO-8859-10", Decoder::kIconv, "ISO-8859-10"}},
    {"csisolatin9", {"ISO-8859-15", Decoder::kIconv, "ISO-8859-15"}},
    {"csisolatinarabic", {"ISO-8859-6", Decoder::kIconv, "ISO-8859-6"}},
    {"csisolatincyrillic", {"ISO-8859-5", Decoder::kIconv, "ISO-8859-5"}},
    {"csisolatingreek", {"ISO-8859-7", Decoder::kIconv, "ISO-8859-7"}},
    {"csisolatinhebrew", {"ISO-8859-8", Decoder::kIconv, "ISO-8859-8"}},
    {"cskoi8r", {"KOI8-R", Decoder::kIconv, "KOI8-R"}},
    {"csksc56011987", {"EUC-KR", Decoder::kIconv, "CP949"}},
    {"csmacintosh", {"macintosh", Decoder::kIconv, "MACINTOSH"}},
    {"csshiftjis", {"Shift_JIS", Decoder::kIconv, "WINDOWS-31J"}},
    {"csunicode", {"UTF-16LE", Decoder::kUtf16Le, ""}},
    {"cyrillic", {"ISO-8859-5", Decoder::kIconv, "ISO-8859-5"}},
    {"dos-874", {"windows-874", Decoder::kWindowsIconv, "WINDOWS-874"}},
    {"ecma-114", {"ISO-8859-6", Decoder::kIconv, "ISO-8859-6"}},
    {"ecma-118", {"ISO-8859-7", Decoder::kIconv, "ISO-8859-7"}},
    {"elot_928", {"ISO-8859-7", Decoder::kIconv, "ISO-8859-7"}},
    {"euc-jp", {"EUC-JP", Decoder::kIconv, "EUC-JP"}},
    {"euc-kr", {"EUC-KR", Decoder::kIconv, "CP949"}},
    {"gb18030", {"gb18030", Decoder::kIconv, "GB18030"}},
    {"gb2312", {"GBK", Decoder::kIconv, "GB18030"}},
    {"gb_2312", {"GBK", Decoder::kIconv, "GB18030"}},
    {"gb_2312-80", {"GBK", Decoder::kIconv, "GB18030"}},
    {"gbk", {"GBK", Decoder::kIconv, "GB18030"}},
    {"greek", {"ISO-8859-7", Decoder::kIconv, "ISO-8859-7"}},
    {"greek8", {"ISO-8859-7", Decoder::kIconv, "ISO-8859-7"}},
    {"hebrew", {"ISO-8859-8", Decoder::kIconv, "ISO-8859-8"}},
    {"hz-gb-2312", {"replacement", Decoder::kReplacement, ""}},
    {"ibm819", {"windows-1252", Decoder::kWindows1252, ""}},
    {"ibm866", {"IBM866", Decoder::kIconv, "IBM866"}},
    {"iso-10646-ucs-2", {"UTF-16LE", Decoder::kUtf16Le, ""}},
    {"iso-2022-cn", {"replacement", Decoder::kReplacement, ""}},
    {"iso-2022-cn-ext", {"replacement", Decoder::kReplacement, ""}},
    {"iso-2022-jp", {"ISO-2022-JP", Decoder::kIconv, "ISO-2022-JP"}},
    {"iso-2022-kr", {"replacement", Decoder::kReplacement, ""}},
    {"iso-8859-1", {"windows-1252", Decoder::kWindows1252, ""}},
    {"iso-8859-10", {"ISO-8859-10", Decoder::kIconv, "ISO-8859-10"}},
    {"iso-8859-11", {"windows-874", Decoder::kWindowsIconv, "WINDOWS-874"}},
    {"iso-8859-13", {"ISO-8859-13", Decoder::kIconv, "ISO-8859-13"}},
    {"iso-8859-14", {"ISO-8859-14", Decoder::kIconv, "ISO-8859-14"}},
    {"iso-8859-15", {"ISO-8859-15", Decoder::kIconv, "ISO-8859-15"}},
    {"iso-8859-16", {"ISO-8859-16", Decoder::kIconv, "ISO-8859-16"}},
    {"iso-8859-2", {"ISO-8859-2", Decoder::kIconv, "ISO-8859-2"}},
    {"iso-8859-3", {"ISO-8859-3", Decoder::kIconv, "ISO-8859-3"}},
    {"iso-8859-4", {"ISO-8859-4", Decoder::kIconv, "ISO-8859-4"}},
    {"iso-8859-5", {"ISO-8859-5", Decoder::kIconv, "ISO-8859-5"}},
    {"iso-8859-6", {"ISO-8859-6", Decoder::kIconv, "ISO-8859-6"}},
    {"iso-8859-6-e", {"ISO-8859-6", Decoder::kIconv, "ISO-8859-6"}},
    {"iso-8859-6-i", {"ISO-8859-6", Decoder::kIconv, "ISO-8859-6"}},
    {"iso-8859-7", {"ISO-8859-7", Decoder::kIconv, "ISO-8859-7"}},
    {"iso-8859-8", {"ISO-8859-8", Decoder::kIconv, "ISO-8859-8"}},
    {"iso-8859-8-e", {"ISO-8859-8", Decoder::kIconv, "ISO-8859-8"}},
    {"iso-8859-8-i", {"ISO-8859-8-I", Decoder::kIconv, "ISO-8859-8"}},
    {"iso-8859-9", {"windows-1254", Decoder::kWindowsIconv, "CP1254"}},
    {"iso-ir-100", {"windows-1252", Decoder::kWindows1252, ""}},
    {"iso-ir-101", {"ISO-8859-2", Decoder::kIconv, "ISO-8859-2"}},
    {"iso-ir-109", {"ISO-8859-3", Decoder::kIconv, "ISO-8859-3"}},
    {"iso-ir-110", {"ISO-8859-4", Decoder::kIconv, "ISO-8859-4"}},
    {"iso-ir-126", {"ISO-8859-7", Decoder::kIconv, "ISO-8859-7"}},
    {"iso-ir-127", {"ISO-8859-6", Decoder::kIconv, "ISO-8859-6"}},
    {"iso-ir-138", {"ISO-8859-8", Decoder::kIconv, "ISO-8859-8"}},
    {"iso-ir-144", {"ISO-8859-5", Decoder::kIconv, "ISO-8859-5"}},
    {"iso-ir-148", {"windows-1254", Decoder::kWindowsIconv, "CP1254"}},
    {"iso-ir-149", {"EUC-KR", Decoder::kIconv, "CP949"}},
    {"iso-ir-157", {"ISO-8859-10", Decoder::kIconv, "ISO-8859-10"}},
    {"iso-ir-58", {"GBK", Decoder::kIconv, "GB18030"}},
    {"iso8859-1", {"windows-1252", Decoder::kWindows1252, ""}},
    {"iso8859-10", {"ISO-8859-10", Decoder::kIconv, "ISO-8859-10"}},
    {"iso8859-11", {"windows-874", Decoder::kWindowsIconv, "WINDOWS-874"}},
    {"iso8859-13", {"ISO-8859-13", Decoder::kIconv, "ISO-8859-13"}},
    {"iso8859-14", {"ISO-8859-14", Decoder::kIconv, "ISO-8859-14"}},
    {"iso8859-15", {"ISO-8859-15", Decoder::kIconv, "ISO-8859-15"}},
    {"iso8859-2", {"ISO-8859-2", Decoder::kIconv, "ISO-8859-2"}},
    {"iso8859-3", {"ISO-8859-3", Decoder::kIconv, "ISO-8859-3"}},
    {"iso8859-4", {"ISO-8859-4", Decoder::kIconv, "ISO-8859-4"}},
    {"iso8859-5", {"ISO-8859-5", Decoder::kIconv, "ISO-8859-5"}},
    {"iso8859-6", {"ISO-8859-6", Decoder::kIconv, "ISO-8859-6"}},
    {"iso8859-7", {"ISO-8859-7", Decoder::kIconv, "ISO-8859-7"}},
    {"iso8859-8", {"ISO-8859-8", Decoder::kIconv, "ISO-8859-8"}},
    {"iso8859-9", {"windows-1254", Decoder::kWindowsIconv, "CP1254"}},
    {"iso88591", {"windows-1252", Decoder::kWindows1252, ""}},
    {"iso885910", {"ISO-8859-10", Decoder::kIconv, "ISO-8859-10"}},
    {"iso885911", {"windows-874", Decoder::kWindowsIconv, "WINDOWS-874"}},
    {"iso885913", {"ISO-8859-13", Decoder::kIconv, "ISO-8859-13"}},
    {"iso885914", {"ISO-8859-14", Decoder::kIconv, "ISO-8859-14"}},
    {"iso885915", {"ISO-8859-15", Decoder::kIconv, "ISO-8859-15"}},
    {"iso88592", {"ISO-8859-2", Decoder::kIconv, "ISO-8859-2"}},
    {"iso88593", {"ISO-8859-3", Decoder::kIconv, "ISO-8859-3"}},
    {"iso88594", {"ISO-8859-4", Decoder::kIconv, "ISO-8859-4"}},
    {"iso88595", {"ISO-8859-5", Decoder::kIconv, "ISO-8859-5"}},
    {"iso88596", {"ISO-8859-6", Decoder::kIconv, "ISO-8859-6"}},
    {"iso88597", {"ISO-8859-7", Decoder::kIconv, "ISO-8859-7"}},
    {"iso88598", {"ISO-8859-8", Decoder::kIconv, "ISO-8859-8"}},
    {"iso88599", {"windows-1254", Decoder::kWindowsIconv, "CP1254"}},
    {"iso_8859-1", {"windows-1252", Decoder::kWindows1252, ""}},
    {"iso_8859-15", {"ISO-8859-15", Decoder::kIconv, "ISO-8859-15"}},
    {"iso_8859-1:1987", {"windows-1252", Decoder::kWindows1252, ""}},
    {"iso_8859-2", {"ISO-8859-2", Decoder::kIconv, "ISO-8859-2"}},
    {"iso_8859-2:1987", {"ISO-8859-2", Decoder::kIconv, "ISO-8859-2"}},
    {"iso_8859-3", {"ISO-8859-3", Decoder::kIconv, "ISO-8859-3"}},
    {"iso_8859-3:1988", {"ISO-8859-3", Decoder::kIconv, "ISO-8859-3"}},
    {"iso_8859-4", {"ISO-8859-4", Decoder::kIconv, "ISO-8859-4"}},
    {"iso_8859-4:1988", {"ISO-8859-4", Decoder::kIconv, "ISO-8859-4"}},
    {"iso_8859-5", {"ISO-8859-5", Decoder::kIconv, "ISO-8859-5"}},
    {"iso_8859-5:1988", {"ISO-8859-5", Decoder::kIconv, "ISO-8859-5"}},
    {"iso_8859-6", {"ISO-8859-6", Decoder::kIconv, "ISO-8859-6"}},
    {"iso_8859-6:1987", {"ISO-8859-6", Decoder::kIconv, "ISO-8859-6"}},
    {"iso_8859-7", {"ISO-8859-7", Decoder::kIconv, "ISO-8859-7"}},
    {"iso_8859-7:1987", {"ISO-8859-7", Decoder::kIconv, "ISO-8859-7"}},
    {"iso_8859-8", {"ISO-8859-8", Decoder::kIconv, "ISO-8859-8"}},
    {"iso_8859-8:1988", {"ISO-8859-8", Decoder::kIconv, "ISO-8859-8"}},
    {"iso_8859-9", {"windows-1254", Decoder::kWindowsIconv, "CP1254"}},
    {"iso_8859-9:1989", {"windows-1254", Decoder::kWindowsIconv, "CP1254"}},
    {"koi", {"KOI8-R", Decoder::kIconv, "KOI8-R"}},
    {"koi8", {"KOI8-R", Decoder::kIconv, "KOI8-R"}},
    {"koi8-r", {"KOI8-R", Decoder::kIconv, "KOI8-R"}},
    {"koi8-ru", {"KOI8-U", Decoder::kIconv, "KOI8-RU"}},
    {"koi8-u", {"KOI8-U", Decoder::kIconv, "KOI8-RU"}},
    {"koi8_r", {"KOI8-R", Decoder::kIconv, "KOI8-R"}},
    {"korean", {"EUC-KR", Decoder::kIconv, "CP949"}},
    {"ks_c_5601-1987", {"EUC-KR", Decoder::kIconv, "CP949"}},
    {"ks_c_5601-1989", {"EUC-KR", Decoder::kIconv, "CP949"}},
    {"ksc5601", {"EUC-KR", Decoder::kIconv, "CP949"}},
    {"ksc_5601", {"EUC-KR", Decoder::kIconv, "CP949"}},
    {"l1", {"windows-1252", Decoder::kWindows1252, ""}},
    {"l2", {"ISO-8859-2", Decoder::kIconv, "ISO-8859-2"}},
    {"l3", {"ISO-8859-3", Decoder::kIconv, "ISO-8859-3"}},
    {"l4", {"ISO-8859-4", Decoder::kIconv, "ISO-8859-4"}},
    {"l5", {"windows-1254", Decoder::kWindowsIconv, "CP1254"}},
    {"l6", {"ISO-8859-10", Decoder::kIconv, "ISO-8859-10"}},
    {"l9", {"ISO-8859-15", Decoder::kIconv, "ISO-8859-15"}},
    {"latin1", {"windows-1252", Decoder::kWindows1252, ""}},
    {"latin2", {"ISO-8859-2", Decoder::kIconv, "ISO-8859-2"}},
    {"latin3", {"ISO-8859-3", Decoder::kIconv, "ISO-8859-3"}},
    {"latin4", {"ISO-8859-4", Decoder::kIconv, "ISO-8859-4"}},
    {"latin5", {"windows-1254", Decoder::kWindowsIconv, "CP1254"}},
    {"latin6", {"ISO-8859-10", Decoder::kIconv, "ISO-8859-10"}},
    {"logical", {"ISO-8859-8-I", Decoder::kIconv, "ISO-8859-8"}},
    {"mac", {"macintosh", Decoder::kIconv, "MACINTOSH"}},
    {"macintosh", {"macintosh", Decoder::kIconv, "MACINTOSH"}},
    {"ms932", {"Shift_JIS", Decoder::kIconv, "WINDOWS-31J"}},
    {"ms_kanji", {"Shift_JIS", Decoder::kIconv, "WINDOWS-31J"}},
    {"replacement", {"replacement", Decoder::kReplacement, ""}},
    {"shift-jis", {"Shift_JIS", Decoder::kIconv, "WINDOWS-31J"}},
    {"shift_jis", {"Shift_JIS", Decoder::kIconv, "WINDOWS-31J"}},
    {"sjis", {"Shift_JIS", Decoder::kIconv, "WINDOWS-31J"}},
    {"sun_eu_greek", {"ISO-8859-7", Decoder::kIconv, "ISO-8859-7"}},
    {"tis-620", {"windows-874", Decoder::kWindowsIconv, "WINDOWS-874"}},
    {"ucs-2", {"UTF-16LE", Decoder::kUtf16Le, ""}},
    {"unicode", {"UTF-16LE", Decoder::kUtf16Le, ""}},
    {"unicode-1-1-utf-8", {"UTF-8", Decoder::kUtf8, ""}},
    {"unicode11utf8", {"UTF-8", Decoder::kUtf8, ""}},
    {"unicode20utf8", {"UTF-8", Decoder::kUtf8, ""}},
    {"unicodefeff", {"UTF-16LE", Decoder::kUtf16Le, ""}},
    {"unicodefffe", {"UTF-16BE", Decoder::kUtf16Be, ""}},
    {"us-ascii", {"windows-1252", Decoder::kWindows1252, ""}},
    {"utf-16", {"UTF-16LE", Decoder::kUtf16Le, ""}},
    {"utf-16be", {"UTF-16BE", Decoder::kUtf16Be, ""}},
    {"utf-16le", {"UTF-16LE", Decoder::kUtf16Le, ""}},
    {"utf-8", {"UTF-8", Decoder::kUtf8, ""}},
    {"utf8", {"UTF-8", Decoder::kUtf8, ""}},
    {"visual", {"ISO-8859-8", Decoder::kIconv, "ISO-8859-8"}},
    {"windows-1250", {"windows-1250", Decoder::kWindowsIconv, "CP1250"}},
    {"windows-1251", {"windows-1251", Decoder::kWindowsIconv, "CP1251"}},
    {"windows-1252", {"windows-1252", Decoder::kWindows1252, ""}},
    {"windows-1253", {"windows-1253", Decoder::kWindowsIconv, "CP1253"}},
    {"windows-1254", {"windows-1254", Decoder::kWindowsIconv, "CP1254"}},
    {"windows-1255", {"windows-1255", Decoder::kWindowsIconv, "CP1255"}},
    {"windows-1256", {"windows-1256", Decoder::kWindowsIconv, "CP1256"}},
    {"windows-1257", {"windows-1257", Decoder::kWindowsIconv, "CP1257"}},
    {"windows-1258", {"windows-1258", Decoder::kWindowsIconv, "CP1258"}},
    {"windows-31j", {"Shift_JIS", Decoder::kIconv, "WINDOWS-31J"}},
    {"windows-874", {"windows-874", Decoder::kWindowsIconv, "WINDOWS-874"}},
    {"windows-949", {"EUC-KR", Decoder::kIconv, "CP949"}},
    {"x-cp1250", {"windows-1250", Decoder::kWindowsIconv, "CP1250"}},
    {"x-cp1251", {"windows-1251", Decoder::kWindowsIconv, "CP1251"}},
    {"x-cp1252", {"windows-1252", Decoder::kWindows1252, ""}},
    {"x-cp1253", {"windows-1253", Decoder::kWindowsIconv, "CP1253"}},
    {"x-cp1254", {"windows-1254", Decoder::kWindowsIconv, "CP1254"}},
    {"x-cp1255", {"windows-1255", Decoder::kWindowsIconv, "CP1255"}},
    {"x-cp1256", {"windows-1256", Decoder::kWindowsIconv, "CP1256"}},
    {"x-cp1257", {"windows-1257", Decoder::kWindowsIconv, "CP1257"}},
    {"x-cp1258", {"windows-1258", Decoder::kWindowsIconv, "CP1258"}},
    {"x-euc-jp", {"EUC-JP", Decoder::kIconv, "EUC-JP"}},
    {"x-gbk", {"GBK", Decoder::kIconv, "GB18030"}},
    {"x-mac-cyrillic", {"x-mac-cyrillic", Decoder::kIconv, "MAC-UK"}},
    {"x-mac-roman", {"macintosh", Decoder::kIconv, "MACINTOSH"}},
    {"x-mac-ukrainian", {"x-mac-cyrillic", Decoder::kIconv, "MAC-UK"}},
    {"x-sjis", {"Shift_JIS", Decoder::kIconv, "WINDOWS-31J"}},
    {"x-unicode20utf8", {"UTF-8", Decoder::kUtf8, ""}},
    {"x-user-defined", {"x-user-defined", Decoder::kUserDefined, ""}},
    {"x-x-big5", {"Big5", Decoder::kIconv, "BIG5-HKSCS"}},
};

// Encodings that decode() can choose without a label: UTF-8 as the default, and all three when a
// byte-order mark is present. They carry the same values as the matching table rows.
constexpr Encoding kUtf8Encoding{"UTF-8", Decoder::kUtf8, ""};
constexpr Encoding kUtf16LeEncoding{"UTF-16LE", Decoder::kUtf16Le, ""};
constexpr Encoding kUtf16BeEncoding{"UTF-16BE", Decoder::kUtf16Be, ""};

// The blanks stripped around a label. Unlike is_http_space this also takes line feed, form feed
// and carriage return.
bool is_ascii_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\f' || c == '\r'; }

// Looks a label up after trimming and lower-casing it, so " UTF8 " finds the row "utf8". Returns
// null for a label outside the table, the empty one included. The result points into the constant
// table, so it stays valid for the life of the program and must not be freed.
const Encoding* find_label(std::string_view charset) {
  while (!charset.empty() && is_ascii_space(charset.front())) charset.remove_prefix(1);
  while (!charset.empty() && is_ascii_space(charset.back())) charset.remove_suffix(1);
  std::string label = ascii_lower(charset);
  const auto* end = std::end(kLabels);
  // Binary search relies on kLabels being in ascending byte order. A new row has to go in its
  // exact place, or it and its neighbours may no longer be found. Punctuation counts: '-' sorts
  // before the digits and '_' after them, so "koi8-u" comes before "koi8_r".
  const auto* it = std::lower_bound(std::begin(kLabels), end, label,
                                    [](const Label& row, const std::string& key) { return row.label < key; });
  // lower_bound gives the first row not less than the key, which may be a different label or the
  // end of the table, so equality still has to be checked.
  if (it == end || it->label != label) return nullptr;
  return &it->encoding;
}

// Code points of windows-1252's bytes 0x80-0x9F; the five holes of the code
// page (0x81, 0x8D, 0x8F, 0x90, 0x9D) are the C1 controls of the same number.
constexpr char16_t kWindows1252High[32] = {
    0x20AC, 0x0081, 0x201A, 0x0192, 0x201E, 0x2026, 0x2020, 0x2021,  //
    0x02C6, 0x2030, 0x0160, 0x2039, 0x0152, 0x008D, 0x017D, 0x008F,  //
    0x0090, 0x2018, 0x2019, 0x201C, 0x201D, 0x2022, 0x2013, 0x2014,  //
    0x02DC, 0x2122, 0x0161, 0x203A, 0x0153, 0x009D, 0x017E, 0x0178,  //
};


// Maps each byte to one character, so there is no malformed or truncated input to handle and no
// Ending parameter. Byte 0x80 becomes U+20AC through the table, while 0xE9 becomes U+00E9, which
// is two bytes in UTF-8.
void decode_windows1252(std::string_view bytes, std::string& out) {
  // Exact for pure ASCII. Bytes from 0x80 up take two or three bytes of UTF-8, so the string may
  // still grow.
  out.reserve(out.size() + bytes.size());
  for (char ch : bytes) {
    // Plain char may be signed; without the cast, bytes from 0x80 up could compare as negative and
    // miss the range test below.
    auto b = static_cast<unsigned char>(ch);
    if (b >= 0x80 && b < 0xa0) {
      platform::text::append_utf8(out, kWindows1252High[b - 0x80]);
    } else {
      // Outside 0x80-0x9F the byte value is already the code point.
      platform::text::append_utf8(out, b);
    }
  }
}

// Keeps each byte recoverable from the result: ASCII stays as it is and the upper half moves into
// the private use area. Byte 0xE9 gives 0xF780 + 0x69 = U+F7E9.
void decode_user_defined(std::string_view bytes, std::string& out) {
  for (char ch : bytes) {
    auto b = static_cast<unsigned char>(ch);
    platform::text::append_utf8(out, b < 0x80 ? char32_t{b} : char32_t{0xf780} + (b - 0x80));
  }
}

// UTF-16 as the web reads it: a surrogate without its partner is one U+FFFD,
// and the unit after an unpaired high surrogate is read afresh.
void decode_utf16(std::string_view bytes, bool big_endian, Ending ending, std::string& out) {
  // A starting size, not a bound: ASCII needs half of it, but a unit from U+0800 up turns two
  // input bytes into three.
  out.reserve(out.size() + bytes.size());
  // Reads the two bytes at i as one unit, so i + 1 must be inside the input; both callers check
  // that first. The bytes 41 00 give 0x0041 in little-endian order and 0x4100 in big-endian order.
  auto unit_at = [&](std::size_t i) {
    auto a = static_cast<unsigned char>(bytes[i]);
    auto b = static_cast<unsigned char>(bytes[i + 1]);
    return static_cast<char16_t>(big_endian ? (a << 8) | b : (b << 8) | a);
  };
  std::size_t i = 0;
  // Runs while a whole unit is left. An odd last byte stays unread and is dealt with after the
  // loop.
  while (i + 1 < bytes.size()) {
    char16_t unit = unit_at(i);
    // Moves past the unit before it is classified, so from here on i is where a low surrogate
    // would have to start.
    i += 2;
    if (unit < 0xd800 || unit > 0xdfff) {
      platform::text::append_utf8(out, unit);
      continue;
    }
    // A low surrogate seen here has no high surrogate before it, because a proper pair is consumed
    // together further down.
    if (unit >= 0xdc00) {
      out.append(kReplacement);
      continue;
    }
    if (i + 1 >= bytes.size()) {
      // A high surrogate last, perhaps with one byte of its partner.
      if (ending == Ending::kComplete) out.append(kReplacement);
      // Returning here keeps the result to one U+FFFD when the high surrogate is followed by a
      // single stray byte; falling out of the loop would add a second one for that byte.
      return;
    }
    char16_t next = unit_at(i);
    if (next >= 0xdc00 && next <= 0xdfff) {
      // Each surrogate carries ten bits of the code point above 0x10000. For D83D DE00 that is
      // 0x10000 + (0x3D << 10) + 0x200 = U+1F600.
      platform::text::append_utf8(out, 0x10000 + ((char32_t{unit} - 0xd800) << 10) + (next - 0xdc00));
      i += 2;
    } else {
      // i is left on the second unit, so the next pass reads it again. D800 0041 therefore gives
      // U+FFFD and then "A", without losing the letter.
      out.append(kReplacement);
    }
  }
  // Reached with a byte left over only when the input has an odd length and the last full unit was
  // not an unpaired high surrogate.
  if (i < bytes.size() && ending == Ending::kComplete) out.append(kReplacement);
}

// Copies valid characters as they are and resumes after the longest well-formed prefix of a bad
// sequence, as measured by decode_at. It differs from append_lossy_utf8 in taking an Ending, which
// lets a character cut off at the end of the input be dropped.
void decode_utf8(std::string_view bytes, Ending ending, std::string& out) {
  out.reserve(out.size() + bytes.size());
  std::size_t i = 0;
  while (i < bytes.size()) {
    Decoded d = decode_at(bytes, i);
    if (d.valid) {
      out.append(bytes.substr(i, d.length));
    } else {
      auto lead = static_cast<unsigned char>(bytes[i]);
      // Tells a character cut off by the end of the input from plain garbage. The bad sequence
      // must reach the last byte and begin with a possible lead byte (0xC2-0xF4). A final E2 82
      // has length 2 and qualifies; a lone final 0x80 also reaches the end but cannot start a
      // character, so it is replaced even in truncated text.
      bool cut_short = i + d.length == bytes.size() && lead >= 0xc2 && lead <= 0xf4;
      if (!(cut_short && ending == Ending::kTruncated)) out.append(kReplacement);
    }
    // For an invalid sequence the length is at least 1, so the loop moves forward on bad input
    // too.
    i += d.length;
  }
}

// False when iconv does not know the encoding.
bool decode_iconv(std::string_view bytes, const Encoding& encoding, Ending ending, std::string& out) {
  // The descriptor belongs to this call. The paths below leave the loop by break, not return, so
  // that they reach iconv_close.
  iconv_t cd = iconv_open("UTF-8", encoding.iconv_name);
  // iconv_open signals failure with the value -1 cast to iconv_t, not with a null pointer. Nothing
  // has been appended to out at this point, so the caller can decode the same bytes another way.
  if (cd == reinterpret_cast<iconv_t>(-1)) return false;
  char* in = const_cast<char*>(bytes.data());  // iconv's signature; the input is not written
  std::size_t in_left = bytes.size();
  std::array<char, 4096> buffer;
  // Converts through the fixed buffer in rounds. iconv advances in and lowers in_left itself, so a
  // new round picks up where the last one stopped.
  for (;;) {
    char* out_ptr = buffer.data();
    std::size_t out_left = buffer.size();
    // With no input left, a null input pointer is passed, which asks iconv to finish up instead of
    // converting. That is the case from the start when bytes is empty.
    std::size_t result = iconv(cd, in_left > 0 ? &in : nullptr, &in_left, &out_ptr, &out_left);
    // errno is saved at once because the append below may allocate and change it.
    int error = errno;
    // Output produced before an error is kept as well: iconv stops at the bad sequence, but what
    // it wrote up to there is valid.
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
    // The buffer is full. Its contents are already in out, so the next round starts with an empty
    // buffer and the remaining input.
    if (error == E2BIG) continue;
    // EILSEQ leaves in pointing at the start of the offending sequence. One byte of it is
    // consumed, and conversion goes on with the byte after.
    if (error == EILSEQ) {
      auto byte = static_cast<unsigned char>(*in);
      // Fills the holes of the windows code pages the way the windows-1252 table does: an unmapped
      // 0x81 becomes U+0081. Unmapped bytes from 0xA0 up, and those of other encodings, become
      // U+FFFD.
      if (encoding.decoder == Decoder::kWindowsIconv && byte >= 0x80 && byte < 0xa0) {
        platform::text::append_utf8(out, byte);
      } else {
        out.append(kReplacement);
      }
      ++in;
      --in_left;
      iconv(cd, nullptr, nullptr, nullptr, nullptr);
      if (in_left == 0) break;
      continue;
    }
    // EINVAL: the input ends inside a character.
    if (ending == Ending::kComplete) out.append(kReplacement);
    // The unfinished bytes are left unconsumed, so however many there are, they yield at most one
    // U+FFFD.
    break;
  }
  iconv_close(cd);
  return true;
}

}  // namespace

// Walks the parameters after the first ';' and returns the first one named charset, matching the
// name without regard to case but keeping the value's case. For text/plain; Charset="UTF-8" the
// result is UTF-8. "charset=" gives an empty string rather than nullopt, and decode() reads both
// an empty label and an unknown one as UTF-8.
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
    // A piece without "=" is not a parameter and is skipped, which also covers empty pieces such
    // as those in ";;". At the end of the text i becomes n + 1, which still ends the loop.
    if (name_end >= n || content_type[name_end] == ';') {
      i = name_end + 1;
      continue;
    }
    std::size_t v = name_end + 1;
    while (v < n && is_http_space(content_type[v])) ++v;
    std::string value;
    // Inside quotes a ';' is part of the value and blanks are kept. An unclosed quote runs to the
    // end of the text, and whatever stands between a closing quote and the next ';' is ignored.
    if (v < n && content_type[v] == '"') {
      ++v;
      while (v < n && content_type[v] != '"') {
        // A backslash is dropped and the character after it is taken literally, so \" does not
        // close the string. A backslash that is the very last character is kept as itself.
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
    // Both branches leave v on the ';' or at the end of the text, so one step further is the start
    // of the next parameter.
    i = v + 1;
  }
  return std::nullopt;
}

// The view refers to a string literal in the table, so it remains valid after the call whatever
// happens to label.
std::optional<std::string_view> encoding_name(std::string_view label) {
  const Encoding* encoding = find_label(label);
  if (encoding == nullptr) return std::nullopt;
  return encoding->name;
}

// Settles the encoding first, then runs one decoder on what is left after a byte-order mark.
// Breaking out of the switch leads to the UTF-8 decoder at the end; the other cases return
// directly.
std::string decode(std::string_view bytes, std::string_view charset, Ending ending) {
  const Encoding* found = find_label(charset);
  const Encoding* encoding = found != nullptr ? found : &kUtf8Encoding;
  // substr clamps to the input's length, so inputs shorter than a mark simply fail to match. The
  // three marks begin with different bytes, so at most one of them can fit.
  if (bytes.substr(0, 3) == "\xef\xbb\xbf") {
    encoding = &kUtf8Encoding;
    bytes.remove_prefix(3);
  } else if (bytes.substr(0, 2) == "\xff\xfe") {
    encoding = &kUtf16LeEncoding;
    bytes.remove_prefix(2);
  } else if (bytes.substr(0, 2) == "\xfe\xff") {
    encoding = &kUtf16BeEncoding;
    bytes.remove_prefix(2);
  }
  std::string out;
  switch (encoding->decoder) {
    case Decoder::kUtf8:
      break;
    case Decoder::kUtf16Le:
    case Decoder::kUtf16Be:
      decode_utf16(bytes, encoding->decoder == Decoder::kUtf16Be, ending, out);
      return out;
    case Decoder::kWindows1252:
      decode_windows1252(bytes, out);
      return out;
    case Decoder::kUserDefined:
      decode_user_defined(bytes, out);
      return out;
    case Decoder::kReplacement:
      // The content is not looked at: a non-empty input of whatever length gives one U+FFFD, and
      // an empty one stays empty.
      if (!bytes.empty()) out.append(kReplacement);
      return out;
    case Decoder::kWindowsIconv:
    case Decoder::kIconv:
      // A false result means that the encoding could not be opened. Malformed input does not lead
      // here, since decode_iconv replaces it and still returns true.
      if (decode_iconv(bytes, *encoding, ending, out)) return out;
      out.clear();  // iconv lacks the encoding: read as UTF-8
      break;
  }
  decode_utf8(bytes, ending, out);
  return out;
}

}  // namespace platform::text
