#pragma once
// Character classes for the RE2 patterns of this component. RE2's \s, \d and
// \b are ASCII only, so the Unicode classes are written out. Macros, so that
// patterns are put together at compile time.

// The Unicode White_Space property, as the inside of a character class.
#define SB_WHITE_SPACE "\\t\\n\\x{0B}\\f\\r \\x{85}\\x{A0}\\x{1680}\\x{2000}-\\x{200A}\\x{2028}\\x{2029}\\x{202F}\\x{205F}\\x{3000}"

// Zero or more White_Space characters.
#define SB_WHITE_SPACE_RUN "[" SB_WHITE_SPACE "]*"
