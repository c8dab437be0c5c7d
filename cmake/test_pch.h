// The headers nearly every test program includes, precompiled once per test program. Only headers
// whose meaning no test changes with a macro of its own belong here.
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

// Asio only where the program is built against the HTTP layer, whose separately compiled Asio the
// headers then expect.
#ifdef BOOST_ASIO_SEPARATE_COMPILATION
#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/use_future.hpp>
#endif

#include "base/error.h"
#include "base/files.h"
#include "base/strings.h"
#include "json/document.h"
