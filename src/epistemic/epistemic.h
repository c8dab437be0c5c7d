// Package epistemic: an out-of-distribution score for a text, one number between 0 and 1 that
// grows with the share of symbol characters, the presence of a long high-entropy token and the
// text's length. Pure functions; any byte sequence is accepted.
#ifndef KORVANE_EPISTEMIC_EPISTEMIC_H_
#define KORVANE_EPISTEMIC_EPISTEMIC_H_

#include <string_view>

namespace korvane::epistemic {

// Score returns the text's out-of-distribution score in [0, 1]: 0 for an empty or blank text,
// else 1.4 x the share of characters that are neither letters, decimal digits nor white space,
// plus 0.5 when a white-space-separated token of at least 40 bytes has an entropy of at least
// 4 bits per character, plus 0.2 for a text of more than 4000 characters, capped at 1.
double Score(std::string_view text);

namespace internal {
// ShannonEntropyBits is the Shannon entropy of the text's characters in bits per character (each
// malformed UTF-8 byte one U+FFFD); 0 for an empty text.
double ShannonEntropyBits(std::string_view text);

// UseAvx2 is for tests that compare the score's two forms on the same inputs: with false, Score
// keeps to its SSE2 and plain code; with true (how a program starts) it takes the AVX2 code where
// the processor has it. Returns whether the AVX2 code is now taken. Not for use while scores run.
bool UseAvx2(bool on);
}  // namespace internal

}  // namespace korvane::epistemic

#endif  // KORVANE_EPISTEMIC_EPISTEMIC_H_
