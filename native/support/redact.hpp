// Echoes of secrets in text, found and replaced in one pass.
//
// Text is compared folded: letters and digits only, in lower case, each in
// its NFKC compatibility form (fullwidth, mathematical and circled letters
// as the plain ones) and Cyrillic and Greek look-alikes as the Latin letters
// they resemble, so that an echo is found whatever its case and however it
// is cut up by blanks, dashes, line breaks, zero-width or combining
// characters. Escapes are compared as what they stand for, wherever they
// stand: bytes as `%41` or `\x41` (UTF-8 sequences of them too), `\u0041`
// and `\U00000041`. A secret's form (as written,
// encoded, ...) is found by any piece of `window` folded characters of it
// that mixes digits and letters, forwards or reversed, and a form shorter
// than its window whole (when it asks for that) or not at all. A piece of
// digits alone, or of letters alone, stands in ordinary text too (a list of
// numbers, a word of the user's): it counts where it overlaps a piece that
// counts (the rest of an echo), or where it runs to 16 digits or 24
// letters. Each run of text that holds pieces that count, from its first
// character to its last, becomes "***".
//
// The pass costs a few operations per character and memory for the pieces
// and the result only: the text is read once, never copied into a folded
// form, so that a large text costs about its own size once more.
#pragma once
#include <nanobind/nanobind.h>

namespace vantel::redact {
namespace nb = nanobind;

// The longest window (or whole form) compared; longer windows are refused.
constexpr long kMaxWindow = 64;

// `texts`: a list of texts. `forms`: a sequence of (form, window, whole)
// tuples: the text of a form, the length of its pieces in folded
// characters (1 .. kMaxWindow), and whether a form shorter than that is
// looked for whole. `also`: None, or one list per text of (start, end) runs
// found otherwise (a value found only whole), replaced as well: every run is
// sought in the text as given, none in what another's "***" left. Returns a
// new list of the texts redacted, each the very object given when nothing in
// it was found.
nb::list redact_texts(nb::handle texts, nb::handle forms, nb::handle also);

// `text` folded as the redaction compares it (its letters and digits).
nb::str folded_text(nb::handle text);

}  // namespace vantel::redact
