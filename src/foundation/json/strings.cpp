// Reading and writing JSON strings.

#include <array>

#include "foundation/json/detail/scan.hpp"
#include "foundation/json/json.hpp"

namespace foundation::json {
namespace detail {
namespace {

constexpr char kHex[] = "0123456789abcdef";

// Bytes the writer cannot copy as they are: 1 for ASCII that is escaped,
// 2 for every non-ASCII byte (checked as UTF-8).
constexpr std::array<uint8_t, 256> makeWriteClass() {
  std::array<uint8_t, 256> table{};
  for (int c = 0; c < 0x20; ++c) table[c] = 1;
  table['"'] = table['\\'] = table['<'] = table['>'] = table['&'] = 1;
  for (int c = 0x80; c < 0x100; ++c) table[c] = 2;
  return table;
}
// Built at compile time; class 0 bytes are copied in runs, class 1 goes to appendEscape and class
// 2 to the UTF-8 check in appendQuoted.
constexpr auto kWriteClass = makeWriteClass();

// The first byte at or after `i` that the writer cannot copy as it is; `n`
// when none.
size_t findWriteSpecial(const unsigned char* p, size_t n, size_t i) {
#if defined(__SSE2__)
  const __m128i quote = _mm_set1_epi8('"');
  const __m128i backslash = _mm_set1_epi8('\\');
  const __m128i less = _mm_set1_epi8('<');
  const __m128i greater = _mm_set1_epi8('>');
  const __m128i ampersand = _mm_set1_epi8('&');
  const __m128i lastControl = _mm_set1_epi8(0x1F);
  // Only whole 16-byte blocks are loaded, so the load never reads past `n`; the table loop below
  // finishes the tail and must stop at exactly the same bytes.
  while (i + 16 <= n) {
    const __m128i x = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + i));
    __m128i stop = _mm_or_si128(_mm_cmpeq_epi8(x, quote), _mm_cmpeq_epi8(x, backslash));
    stop = _mm_or_si128(stop, _mm_or_si128(_mm_cmpeq_epi8(x, less), _mm_cmpeq_epi8(x, greater)));
    // The min test is an unsigned "x <= 0x1F": for 0x1A the minimum is 0x1A and equals x, for 0x41
    // it is 0x1F and does not.
    stop = _mm_or_si128(stop, _mm_or_si128(_mm_cmpeq_epi8(x, ampersand), _mm_cmpeq_epi8(_mm_min_epu8(x, lastControl), x)));
    // Bytes above 0x7F by their high bits.
    const unsigned m = static_cast<unsigned>(_mm_movemask_epi8(stop) | _mm_movemask_epi8(x));
    // Each set bit marks a stopping byte in lane order, so the lowest one is the first; for m =
    // 0b1000 the result is i + 3.
    if (m) return i + static_cast<unsigned>(std::countr_zero(m));
    i += 16;
  }
#endif
  while (i < n && kWriteClass[p[i]] == 0) ++i;
  return i;
}

void appendEscape(std::string& out, unsigned char c) {
  switch (c) {
    case '"':
      out += "\\\"";
      return;
    case '\\':
      out += "\\\\";
      return;
    case '\n':
      out += "\\n";
      return;
    case '\r':
      out += "\\r";
      return;
    case '\t':
      out += "\\t";
      return;
    case '\b':
      out += "\\b";
      return;
    case '\f':
      out += "\\f";
      return;
    default: {
      // Control characters, and "<" ">" "&" so that a record can sit inside
      // markup without changing its meaning.
      const char escape[6] = {'\\', 'u', '0', '0', kHex[c >> 4], kHex[c & 15]};
      out.append(escape, 6);
    }
  }
}

// Expects a hex digit, as the tokenizer checked; OR-ing 0x20 folds uppercase letters, so 'F'
// (0x46) becomes 'f' and yields 15.
unsigned hexValue(unsigned char c) {
  if (c <= '9') return c - '0';
  return (c | 0x20) - 'a' + 10;
}

unsigned hex4(const unsigned char* p) {
  return (hexValue(p[0]) << 12) | (hexValue(p[1]) << 8) | (hexValue(p[2]) << 4) | hexValue(p[3]);
}

// Encodes one code point in one to four bytes by range; 0xE9 becomes 0xC3 0xA9 (0xC0 | 0xE9 >> 6,
// then 0x80 | 0x29).
void appendUtf8(std::string& out, uint32_t cp) {
  if (cp < 0x80) {
    out.push_back(static_cast<char>(cp));
  } else if (cp < 0x800) {
    out.push_back(static_cast<char>(0xC0 | (cp >> 6)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else if (cp < 0x10000) {
    out.push_back(static_cast<char>(0xE0 | (cp >> 12)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xF0 | (cp >> 18)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  }
}

bool isHighSurrogate(unsigned cp) { return cp >= 0xD800 && cp <= 0xDBFF; }
bool isLowSurrogate(unsigned cp) { return cp >= 0xDC00 && cp <= 0xDFFF; }

}  // namespace

// `raw` is a string token the tokenizer accepted: quotes present, escapes
// well formed.
void appendUnquoted(std::string& out, std::string_view raw) {
  // Skips the opening quote; `n` counts the content without both quotes, so `raw` must hold at
  // least the two quotes.
  const auto* p = reinterpret_cast<const unsigned char*>(raw.data()) + 1;
  const size_t n = raw.size() - 2;
  size_t i = findEscapeOrHigh(p, n, 0);
  out.append(reinterpret_cast<const char*>(p), i);
  while (i < n) {
    const unsigned char c = p[i];
    if (c == '\\') {
      // The tokenizer guaranteed a character after every backslash.
      const unsigned char e = p[i + 1];
      switch (e) {
        case 'b':
          out.push_back('\b');
          break;
        case 'f':
          out.push_back('\f');
          break;
        case 'n':
          out.push_back('\n');
          break;
        case 'r':
          out.push_back('\r');
          break;
        case 't':
          out.push_back('\t');
          break;
        case 'u': {
          const unsigned cp = hex4(p + i + 2);
          if (isHighSurrogate(cp) && i + 12 <= n && p[i + 6] == '\\' && p[i + 7] == 'u') {
            const unsigned low = hex4(p + i + 8);
            if (isLowSurrogate(low)) {
              appendUtf8(out, 0x10000 + ((cp - 0xD800) << 10) + (low - 0xDC00));
              i += 12;
              continue;
            }
          }
          // A lone surrogate has no UTF-8 form and becomes kReplacement; an escape after an
          // unpaired high surrogate is then read on its own.
          if (isHighSurrogate(cp) || isLowSurrogate(cp)) {
            out += kReplacement;
          } else {
            appendUtf8(out, cp);
          }
          i += 6;
          continue;
        }
        default:  // '"', '\\', '/'
          out.push_back(static_cast<char>(e));
      }
      i += 2;
    } else if (c >= 0x80) {
      // Valid multi-byte sequences are copied whole; an invalid byte is replaced and skipped
      // alone, so decoding goes on.
      const size_t length = utf8SequenceLength(p + i, n - i);
      if (length == 0) {
        out += kReplacement;
        ++i;
      } else {
        out.append(reinterpret_cast<const char*>(p + i), length);
        i += length;
      }
    } else {
      // Starts at i + 1 so the loop always advances.
      const size_t end = findEscapeOrHigh(p, n, i + 1);
      out.append(reinterpret_cast<const char*>(p + i), end - i);
      i = end;
    }
  }
}

// Returns a view into `raw` itself when nothing needs decoding, avoiding a copy; otherwise the
// view points at `scratch` and is good only until `scratch` next changes.
std::string_view memberName(std::string_view raw, std::string& scratch) {
  const auto* p = reinterpret_cast<const unsigned char*>(raw.data()) + 1;
  const size_t n = raw.size() - 2;
  if (findEscapeOrHigh(p, n, 0) == n) return raw.substr(1, n);
  scratch.clear();
  appendUnquoted(scratch, raw);
  return scratch;
}

}  // namespace detail

// Copies plain runs with one append each, escapes class-1 bytes and checks each non-ASCII
// sequence, replacing every byte that starts no valid sequence, so malformed text still yields a
// quoted string.
void appendQuoted(std::string& out, std::string_view text) {
  const auto* p = reinterpret_cast<const unsigned char*>(text.data());
  const size_t n = text.size();
  out.push_back('"');
  size_t i = 0;
  for (;;) {
    const size_t end = detail::findWriteSpecial(p, n, i);
    out.append(text.data() + i, end - i);
    // findWriteSpecial returns n when no special byte remains.
    if (end >= n) break;
    i = end;
    const unsigned char c = p[i];
    if (detail::kWriteClass[c] == 1) {
      detail::appendEscape(out, c);
      ++i;
      continue;
    }
    const size_t length = detail::utf8SequenceLength(p + i, n - i);
    if (length == 0) {
      out += detail::kReplacement;
      ++i;
    } else if (length == 3 && c == 0xE2 && p[i + 1] == 0x80 && (p[i + 2] == 0xA8 || p[i + 2] == 0xA9)) {
      // Line and paragraph separators end a line in script sources.
      out += p[i + 2] == 0xA8 ? "\\u2028" : "\\u2029";
      i += 3;
    } else {
      out.append(text.data() + i, length);
      i += length;
    }
  }
  out.push_back('"');
}

std::string quote(std::string_view text) {
  std::string out;
  // Room for the text and both quotes; escapes only make it longer.
  out.reserve(text.size() + 2);
  appendQuoted(out, text);
  return out;
}

// Accepts only input that is exactly one string token: whitespace or other characters around it
// make the input longer than the token, e.g. "\"a\" " has size 4 against a token of 3.
Result<std::string> unquote(std::string_view rawString) {
  Tokenizer tokens(rawString);
  auto token = tokens.next();
  // Tokenizer errors, such as empty input, bad escapes or an unterminated string, pass through
  // unchanged.
  if (!token) return std::unexpected(token.error());
  if (!*token || (*token)->kind != TokenKind::string || (*token)->raw.size() != rawString.size()) {
    return fail("json: not a single string literal");
  }
  std::string out;
  detail::appendUnquoted(out, rawString);
  return out;
}

}  // namespace foundation::json
