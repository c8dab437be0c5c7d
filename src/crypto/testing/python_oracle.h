// Package crypto, test support: runs a Python script under Debian's /usr/bin/python3 (which has the
// `cryptography` and `jwt` packages) as an independent implementation to check ours against.
#ifndef KORVANE_CRYPTO_TESTING_PYTHON_ORACLE_H_
#define KORVANE_CRYPTO_TESTING_PYTHON_ORACLE_H_

#include <string>
#include <vector>

#include "base/error.h"

namespace korvane::crypto::testing {

// RunPython runs `script` with `args` as sys.argv[1:] and returns its standard output with trailing
// line breaks removed. Fails with the exit status and standard error when the script fails.
base::Result<std::string> RunPython(const std::string& script, const std::vector<std::string>& args);

}  // namespace korvane::crypto::testing

#endif  // KORVANE_CRYPTO_TESTING_PYTHON_ORACLE_H_
