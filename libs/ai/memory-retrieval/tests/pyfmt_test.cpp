#include "memory_retrieval/pyfmt.hpp"

#include <cmath>
#include <limits>

#include <gtest/gtest.h>

#include <platform/json/parse.hpp>

namespace memory_retrieval::pyfmt {
namespace {

json::Value parse(std::string_view text) { return json::parse(text).value(); }
json::Value num(std::string_view text) { return json::Value::number_from_text(text).value(); }

TEST(FloatRepr, WritesPythonForms) {
  const struct {
    double value;
    std::string_view text;
  } cases[] = {
      {0.0001, "0.0001"},
      {0.00001, "1e-05"},
      {1e16, "1e+16"},
      {9999999999999998.0, "9999999999999998.0"},
      {1e22, "1e+22"},
      {0.1 + 0.2, "0.30000000000000004"},
      {-0.0, "-0.0"},
      {0.0, "0.0"},
      {1.5e-6, "1.5e-06"},
      {100000.0, "100000.0"},
      {1e-4 * 0.9999, "9.999000000000001e-05"},
      {123.456, "123.456"},
      {-2.25e300, "-2.25e+300"},
      {5e-324, "5e-324"},
      {1.7976931348623157e308, "1.7976931348623157e+308"},
      {std::numeric_limits<double>::quiet_NaN(), "nan"},
      {std::numeric_limits<double>::infinity(), "inf"},
      {-std::numeric_limits<double>::infinity(), "-inf"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(float_repr(c.value), c.text);
  }
}

TEST(RoundTo, RoundsTheExactBinaryValueTiesToEven) {
  const struct {
    double value;
    std::uint16_t decimals;
    double expected;
  } cases[] = {
      {2.675, 2, 2.67},      // the float lies just below 2.675
      {0.0005, 3, 0.001},    // just above
      {0.0015, 3, 0.002},
      {1.0005, 3, 1.0},      // just below
      {0.125, 2, 0.12},      // an exact tie goes to the even digit
      {0.375, 2, 0.38},
      {-0.0004, 3, -0.0},
      {12345.678901, 0, 12346.0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.value);
    EXPECT_EQ(round_to(c.value, c.decimals), c.expected);
  }
  EXPECT_TRUE(std::signbit(round_to(-0.0004, 3)));
  EXPECT_TRUE(std::isnan(round_to(std::numeric_limits<double>::quiet_NaN(), 3)));
  EXPECT_EQ(round_to(std::numeric_limits<double>::infinity(), 3), std::numeric_limits<double>::infinity());
  EXPECT_EQ(round_to(1e300, 65535), 1e300);
}

TEST(NumberText, FloatOnlyWithPointOrExponentAndAFiniteValue) {
  const struct {
    std::string_view in, out;
  } cases[] = {
      {"1E5", "100000.0"},
      {"5", "5"},
      {"5.0", "5.0"},
      {"1.50", "1.5"},
      {"-0", "-0"},
      {"-0.0", "-0.0"},
      {"12345678901234567890", "12345678901234567890"},
      {"1e400", "1e400"},
      {"1e-400", "0.0"},
      {"0.00001", "1e-05"},
      {"1.5e-7", "1.5e-07"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(number_text(num(c.in)), c.out);
  }
  // The JSON layer writes its own forms; the writers here never use them.
  EXPECT_EQ(json_dumps(json::Value(0.00001)), "1e-05");
}

TEST(JsonDumps, MatchesPythonWithAndWithoutIndent) {
  const json::Value v = parse(R"({"a":[],"b":{},"c":[1,{"d":"é😀\u007f/\"\\\b\f\n\r\t\u0001"}],"e":1.0})");
  EXPECT_EQ(json_dumps(v, 2),
            "{\n"
            "  \"a\": [],\n"
            "  \"b\": {},\n"
            "  \"c\": [\n"
            "    1,\n"
            "    {\n"
            "      \"d\": \"\\u00e9\\ud83d\\ude00\\u007f/\\\"\\\\\\b\\f\\n\\r\\t\\u0001\"\n"
            "    }\n"
            "  ],\n"
            "  \"e\": 1.0\n"
            "}");
  const json::Value w = parse(R"({"a":[1,[2]],"b":null,"c":true})");
  EXPECT_EQ(json_dumps(w), R"({"a": [1, [2]], "b": null, "c": true})");
  EXPECT_EQ(json_dumps(w, 0), "{\n\"a\": [\n1,\n[\n2\n]\n],\n\"b\": null,\n\"c\": true\n}");
  EXPECT_EQ(json_dumps(parse("[]"), 4), "[]");
  EXPECT_EQ(json_dumps(parse("{}"), 4), "{}");
  EXPECT_EQ(json_dumps(json::Value("é")), "\"\\u00e9\"");
  EXPECT_EQ(json_dumps(parse(R"({"ключ":"x"})")), "{\"\\u043a\\u043b\\u044e\\u0447\": \"x\"}");
}

TEST(JsonDumps, NumbersTakeThePythonFormWhateverTheirText) {
  const struct {
    std::string_view in;
    std::string_view out;
  } cases[] = {
      {"0.75", "0.75"},
      {"-12.5", "-12.5"},
      {"100.0", "100.0"},
      {"5.000", "5.0"},
      {"1.50", "1.5"},
      {"0.0001", "0.0001"},
      {"0.00010", "0.0001"},
      {"0.00001", "1e-05"},
      {"0.0", "0.0"},
      {"-0.0", "-0.0"},
      {"0.123456789012345", "0.123456789012345"},
      {"0.1234567890123456", "0.1234567890123456"},
      {"0.1000000000000000055511151231257827", "0.1"},
      {"123456789012345.0", "123456789012345.0"},
      {"1234567890123456.0", "1234567890123456.0"},
      {"12345678901234567.0", "1.2345678901234568e+16"},
      {"1.5e-7", "1.5e-07"},
      {"42", "42"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(json_dumps(num(c.in)), c.out);
  }
}

TEST(JsonDumps, EscapesFoundAtEveryPositionOfAScannedBlock) {
  // Plain runs are scanned sixty-four (two blocks at once), thirty-two,
  // sixteen, then eight bytes at a time, a short tail as one block ending
  // with the text, and texts of four to seven bytes as two words: each
  // escape at each offset of two of the largest steps, with short and long
  // tails.
  const struct {
    std::string_view in;
    std::string_view out;
  } specials[] = {{"\"", "\\\""}, {"\\", "\\\\"}, {"\x1f", "\\u001f"}, {"\x7f", "\\u007f"}, {"\xC3\xA9", "\\u00e9"}, {" ", " "}, {"~", "~"}};
  for (const auto& special : specials) {
    for (std::size_t before = 0; before < 140; ++before) {
      for (std::size_t after : {0, 3, 9, 17, 40}) {
        SCOPED_TRACE(std::string(special.out) + " after " + std::to_string(before) + ", before " +
                     std::to_string(after));
        const std::string text = std::string(before, 'a') + std::string(special.in) + std::string(after, 'b');
        EXPECT_EQ(json_dumps(json::Value(text)),
                  "\"" + std::string(before, 'a') + std::string(special.out) + std::string(after, 'b') + "\"");
      }
    }
  }
}

// json.dumps's escaping, one code point at a time.
std::string escaped_by_code_point(std::string_view text) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  auto unit = [&](unsigned u) {
    out += "\\u";
    for (int shift = 12; shift >= 0; shift -= 4) out += kHex[(u >> shift) & 0xF];
  };
  for (std::size_t i = 0; i < text.size();) {
    const auto c = static_cast<unsigned char>(text[i]);
    if (c < 0x80) {
      ++i;
      switch (c) {
        case '"': out += "\\\""; continue;
        case '\\': out += "\\\\"; continue;
        case '\b': out += "\\b"; continue;
        case '\f': out += "\\f"; continue;
        case '\n': out += "\\n"; continue;
        case '\r': out += "\\r"; continue;
        case '\t': out += "\\t"; continue;
        default: break;
      }
      if (c < 0x20 || c == 0x7F) unit(c);
      else out += static_cast<char>(c);
      continue;
    }
    const std::size_t length = c >= 0xF0 ? 4 : c >= 0xE0 ? 3 : 2;
    char32_t cp = c & (0x7F >> length);
    for (std::size_t k = 1; k < length; ++k) cp = (cp << 6) | (static_cast<unsigned char>(text[i + k]) & 0x3F);
    i += length;
    if (cp >= 0x10000) {
      unit(0xD800 + ((cp - 0x10000) >> 10));
      unit(0xDC00 + ((cp - 0x10000) & 0x3FF));
    } else {
      unit(cp);
    }
  }
  return out;
}

TEST(JsonDumps, LongTextsCopiedWhileScannedMatchTheEscapesOneByOne) {
  // A text of sixty-four bytes or more is copied block by block as it is
  // scanned, and what was stored past its plain start is written over: long
  // texts of every length from just under that size, with escapes that
  // widen by one to eleven bytes placed near blocks' ends and starts, in
  // runs, and last.
  const std::string_view pieces[] = {"\"", "\\", "\n", "\x01", "\x7f", "\xC3\xA9", "\xE2\x82\xAC", "\xF0\x9F\x98\x80"};
  for (std::size_t length = 60; length < 200; ++length) {
    for (std::size_t p = 0; p < std::size(pieces); ++p) {
      for (const std::size_t gap : {1, 31, 32, 63, 64, 65}) {
        std::string text;
        for (std::size_t k = 0; text.size() < length; ++k) {
          text += std::string(gap, static_cast<char>('a' + k % 26));
          if (text.size() < length) text += pieces[(p + k) % std::size(pieces)];
        }
        SCOPED_TRACE("length " + std::to_string(text.size()) + ", piece " + std::to_string(p) + ", gap " +
                     std::to_string(gap));
        const std::string expected = "\"" + escaped_by_code_point(text) + "\"";
        EXPECT_EQ(json_dumps(json::Value(text)), expected);
        // Behind other output and across the growth steps of the string.
        std::string out(300, 's');
        write_json(out, json::Value(json::Array{json::Value(text), json::Value(text)}), std::nullopt, 0);
        EXPECT_EQ(out, std::string(300, 's') + "[" + expected + ", " + expected + "]");
      }
    }
  }
}

TEST(JsonDumps, ShortTextsAndIndentsMatchThePlainForms) {
  // Texts below sixty-four bytes are tested and copied with fixed-size
  // moves, and an indent of up to sixteen blanks is stored as one block:
  // every such length, plain or with one escape first, in the middle or
  // last, as a key and as a value, nested deep enough for the indent to
  // pass sixteen blanks.
  for (std::size_t length = 0; length < 70; ++length) {
    for (const std::size_t at : {std::size_t{0}, length / 2, length == 0 ? 0 : length - 1}) {
      for (const std::string_view special : {"", "\"", "\x1f", "\x7f", "\xC3\xA9"}) {
        std::string text;
        for (std::size_t k = 0; k < length; ++k) text += static_cast<char>(k == at ? '!' : 'a' + k % 26);
        if (!special.empty() && length > 0) text.replace(at, 1, special);
        SCOPED_TRACE("length " + std::to_string(length) + ", escape at " + std::to_string(at) + " " +
                     escaped_by_code_point(special));
        const std::string quoted = "\"" + escaped_by_code_point(text) + "\"";
        json::Object inner;
        inner.insert_or_assign(text, json::Value(text));
        json::Value nested(std::move(inner));
        std::string expected = "{\n" + std::string(18, ' ') + quoted + ": " + quoted + "\n" + std::string(15, ' ') + "}";
        for (std::size_t depth = 5; depth-- > 0;) {
          nested = json::Value(json::Array{std::move(nested)});
          expected = "[\n" + std::string(3 * (depth + 1), ' ') + expected + "\n" + std::string(3 * depth, ' ') + "]";
        }
        EXPECT_EQ(json_dumps(nested, 3), expected);
      }
    }
  }
}

TEST(JsonDumps, AppendsAfterWhatTheStringHoldsAtAnySize) {
  // The output grows in steps sized by what was written so far: texts and
  // values on either side of a step, escapes that widen six times across
  // one, after an empty, a short and a long start.
  const struct {
    std::string_view name;
    std::string text;
    std::string escaped;
  } cases[] = {
      {"empty", "", ""},
      {"one byte", "a", "a"},
      {"just under a first step", std::string(253, 'a'), std::string(253, 'a')},
      {"just over a first step", std::string(255, 'a'), std::string(255, 'a')},
      {"escapes across steps", std::string(300, '\x01'),
       [] {
         std::string out;
         for (int i = 0; i < 300; ++i) out += "\\u0001";
         return out;
       }()},
      {"long", std::string(100000, 'z'), std::string(100000, 'z')},
  };
  for (const std::string& start : {std::string(), std::string("x"), std::string(70000, 's')}) {
    for (const auto& c : cases) {
      SCOPED_TRACE(std::string(c.name) + " after " + std::to_string(start.size()));
      std::string out = start;
      push_json_string(out, c.text);
      EXPECT_EQ(out, start + "\"" + c.escaped + "\"");
      out = start;
      write_json(out, json::Value(json::Array{json::Value(c.text), json::Value(c.text)}), 1, 0);
      EXPECT_EQ(out, start + "[\n \"" + c.escaped + "\",\n \"" + c.escaped + "\"\n]");
    }
  }
}

TEST(Repr, WritesPythonLiterals) {
  const struct {
    std::string_view json, repr, str;
  } cases[] = {
      {R"({"it's":["a\"b","x'y",null,true,false,1.5e-7]})", R"({"it's": ['a"b', "x'y", None, True, False, 1.5e-07]})",
       R"({"it's": ['a"b', "x'y", None, True, False, 1.5e-07]})"},
      {R"("é")", "'é'", "é"},
      {R"(["é"])", "['é']", "['é']"},
      {"[]", "[]", "[]"},
      {"{}", "{}", "{}"},
      {"1E5", "100000.0", "100000.0"},
      {"null", "None", "None"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.json);
    const json::Value v = parse(c.json);
    std::string repr;
    write_repr(repr, v);
    EXPECT_EQ(repr, c.repr);
    EXPECT_EQ(py_str(v), c.str);
    EXPECT_EQ(py_str_opt(&v), c.str);
  }
  EXPECT_EQ(py_str_opt(nullptr), "None");
}

TEST(PyEq, FollowsPythonEquality) {
  const struct {
    std::string_view a, b;
    bool equal;
  } cases[] = {
      {"1", "1.0", true},
      {"1.0", "1", true},
      {"1E0", "1.00", true},
      {"2", "2", true},
      {"-0", "0", false},  // two integers compare by text
      {"-0.0", "0", true},
      {"[1]", "[1.0]", false},
      {"{\"a\":1}", "{\"a\":1.0}", false},
      {"{\"a\":1,\"b\":2}", "{\"b\":2,\"a\":1}", true},
      {"1", "true", false},
      {"0", "false", false},
      {"true", "true", true},
      {"null", "null", true},
      {"\"a\"", "\"a\"", true},
      {"\"1\"", "1", false},
      {"1e400", "1e400", true},  // not a float: texts compared
      {"1e400", "1", false},
      {"[1,2]", "[1,2]", true},
      {"[1,2]", "[2,1]", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.a) + " == " + std::string(c.b));
    const json::Value a = parse(c.a), b = parse(c.b);
    EXPECT_EQ(py_eq(&a, &b), c.equal);
    EXPECT_EQ(py_eq(&b, &a), c.equal);
  }
  const json::Value one = parse("1");
  EXPECT_TRUE(py_eq(nullptr, nullptr));
  EXPECT_FALSE(py_eq(&one, nullptr));
  EXPECT_FALSE(py_eq(nullptr, &one));
}

}  // namespace
}  // namespace memory_retrieval::pyfmt
