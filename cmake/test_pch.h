// The headers nearly every test program includes, precompiled once for all of them. Only headers
// whose meaning no test changes with a macro of its own belong here, and none that defines objects
// (Asio's headers do: they would tie every test program to the HTTP layer).
#pragma once

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <expected>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>


#include "base/error.h"
#include "base/files.h"
#include "base/strings.h"
#include "json/document.h"
