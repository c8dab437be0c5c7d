// Package detect: finds personal and secret data in a text with a fixed table of eight expressions
// and names each hit by a class ("pii.ssn", "pii.email", ...). The data plane turns the classes
// into an action's data classes and redacts the hits; the injection scanner masks them in evidence.
//
// The expressions are compiled once and shared; every function here is safe to call from any
// number of threads and accepts any byte sequence.
#ifndef KORVANE_DETECT_DETECT_H_
#define KORVANE_DETECT_DETECT_H_

#include <string>
#include <string_view>
#include <vector>

namespace korvane::detect {

// Match is one hit: the detector's class and the hit's byte span [Start, End) in the scanned
// text; Value holds those bytes.
struct Match {
  std::string Class;
  int Start = 0;
  int End = 0;
  std::string Value;

  bool operator==(const Match&) const = default;
};

// Scan returns every hit of every detector in `text`, sorted by Start (stable: equal starts keep
// detector order, then match order). Overlapping hits of different detectors are all kept; a
// caller that rewrites the text should skip a hit that begins before the end of the previous one.
std::vector<Match> Scan(std::string_view text);

// Classes returns the distinct classes of Scan(text), sorted in ascending byte order; empty when
// there is no hit.
std::vector<std::string> Classes(std::string_view text);

namespace internal {
// LuhnValid is the check of "pii.credit_card": the decimal digits of `text` (everything else
// ignored) must number 13 to 19 and pass the Luhn checksum.
bool LuhnValid(std::string_view text);

// UseAvx2 is for tests that compare the scan's two forms on the same inputs: with false, Scan
// keeps to its SSE2 and plain code; with true (how a program starts) it takes the AVX2 code where
// the processor has it. Returns whether the AVX2 code is now taken. Not for use while scans run.
bool UseAvx2(bool on);
}  // namespace internal

}  // namespace korvane::detect

#endif  // KORVANE_DETECT_DETECT_H_
