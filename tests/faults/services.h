// services.h: a PostgreSQL and a Redis server of a fault program's own, on a fixed loopback port
// for their whole life, so that a case can stop one and start it again under the node's feet
// without touching the shared servers that other test programs use beside it.
#ifndef KORVANE_TESTS_FAULTS_SERVICES_H_
#define KORVANE_TESTS_FAULTS_SERVICES_H_

#include <signal.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "faults.h"

namespace korvane::e2e {

// ServiceDir is a fresh directory that other users may enter (the PostgreSQL server runs as the
// "postgres" user when the tests run as root), removed with its content at the end.
class ServiceDir {
 public:
  explicit ServiceDir(const char* prefix) {
    std::string templ = (std::filesystem::temp_directory_path() / prefix).string() + "XXXXXX";
    if (::mkdtemp(templ.data()) != nullptr) {
      path_ = templ;
      ::chmod(path_.c_str(), 0755);
    }
  }
  ~ServiceDir() {
    std::error_code ec;
    if (!path_.empty()) std::filesystem::remove_all(path_, ec);
  }
  ServiceDir(const ServiceDir&) = delete;
  ServiceDir& operator=(const ServiceDir&) = delete;
  const std::string& path() const { return path_; }

 private:
  std::string path_;
};

// OwnPostgres is a PostgreSQL 15 cluster made for one test program (trust authentication on
// 127.0.0.1, database "korvane_faults").
class OwnPostgres {
 public:
  static constexpr const char* kBin = "/usr/lib/postgresql/15/bin";

  static base::Result<std::unique_ptr<OwnPostgres>> Start() {
    std::unique_ptr<OwnPostgres> pg(new OwnPostgres());
    if (pg->dir_.path().empty()) return base::Fail("postgres: no temporary directory");
    pg->data_ = pg->dir_.path() + "/pg";
    std::error_code ec;
    std::filesystem::create_directory(pg->data_, ec);
    if (ec) return base::Fail("postgres: " + ec.message());
    ::chmod(pg->data_.c_str(), 0700);
    if (::geteuid() == 0) {
      SpawnOptions chown;
      chown.args = {"postgres:postgres", pg->data_};
      base::Result<RunResult> own = e2e::Run("/bin/chown", std::move(chown));
      if (!own || !own->status.Is(0)) return base::Fail("postgres: cannot chown the data directory");
    }
    pg->port_ = FreeLoopbackPort();
    base::Status made = pg->As({std::string(kBin) + "/initdb", "-D", pg->data_, "-U", "korvane",
                                "--auth=trust", "-E", "UTF8"});
    if (!made) return std::unexpected(made.error());
    if (base::Status up = pg->StartServer(); !up) return std::unexpected(up.error());
    base::Status db = pg->As({std::string(kBin) + "/createdb", "-h", "127.0.0.1", "-p",
                              std::to_string(pg->port_), "-U", "korvane", "korvane_faults"});
    if (!db) return std::unexpected(db.error());
    return pg;
  }

  ~OwnPostgres() {
    if (running_) (void)Stop();
  }

  std::string dsn() const {
    return "host=127.0.0.1 port=" + std::to_string(port_) +
           " user=korvane dbname=korvane_faults sslmode=disable connect_timeout=2";
  }

  // Stop ends the server at once, as a crash would (the next start recovers from its WAL).
  base::Status Stop() {
    base::Status st = As({std::string(kBin) + "/pg_ctl", "-D", data_, "-m", "immediate", "-w",
                          "stop"});
    if (st) running_ = false;
    return st;
  }
  base::Status StartServer() {
    base::Status st = As({std::string(kBin) + "/pg_ctl", "-D", data_, "-l",
                          data_ + "/server.log", "-w", "-t", "60", "-o",
                          "-c listen_addresses=127.0.0.1 -p " + std::to_string(port_) + " -k " +
                              data_ + " -c fsync=off -c max_connections=100",
                          "start"});
    if (st) running_ = true;
    return st;
  }

  // Query runs one SQL text with psql and gives its unaligned output without a header.
  base::Result<std::string> Query(const std::string& sql) {
    base::Result<RunResult> r = RunAs({std::string(kBin) + "/psql", "-h", "127.0.0.1", "-p",
                                       std::to_string(port_), "-U", "korvane", "-d",
                                       "korvane_faults", "-At", "-v", "ON_ERROR_STOP=1", "-c",
                                       sql});
    if (!r) return std::unexpected(r.error());
    if (!r->status.Is(0)) return base::Fail("psql: " + r->err);
    return r->out;
  }

 private:
  OwnPostgres() : dir_("korvane-faults-pg-") {}

  // The command as the "postgres" user when running as root (the server refuses root).
  base::Result<RunResult> RunAs(std::vector<std::string> command) {
    std::string program = command.front();
    SpawnOptions options;
    if (::geteuid() == 0) {
      options.args = {"-u", "postgres", "--"};
      options.args.insert(options.args.end(), command.begin(), command.end());
      program = "/usr/sbin/runuser";
    } else {
      options.args.assign(command.begin() + 1, command.end());
    }
    options.working_dir = dir_.path();
    return e2e::Run(program, std::move(options), 120s);
  }
  base::Status As(std::vector<std::string> command) {
    const std::string what = command.front();
    base::Result<RunResult> r = RunAs(std::move(command));
    if (!r) return std::unexpected(r.error());
    if (!r->status.Is(0)) {
      return base::Fail(what + ": " + r->status.String() + ": " + r->out + r->err);
    }
    return {};
  }

  ServiceDir dir_;
  std::string data_;
  int port_ = 0;
  bool running_ = false;
};

// OwnRedis is a redis-server child of the test that keeps its port across a stop and a start.
class OwnRedis {
 public:
  static base::Result<std::unique_ptr<OwnRedis>> Start() {
    std::unique_ptr<OwnRedis> r(new OwnRedis());
    if (r->dir_.path().empty()) return base::Fail("redis: no temporary directory");
    r->port_ = FreeLoopbackPort();
    if (base::Status up = r->StartServer(); !up) return std::unexpected(up.error());
    return r;
  }

  int port() const { return port_; }
  std::string address() const { return LoopbackAddress(port_); }

  // Stop kills the server outright: every connection to it drops at once.
  void Stop() {
    if (!process_) return;
    process_->Signal(SIGKILL);
    process_->WaitExit(30s);
    process_.reset();
  }

  base::Status StartServer() {
    const std::string redis = FindProgram("redis-server");
    if (redis.empty()) return base::Fail("redis-server is not on PATH");
    SpawnOptions options;
    options.args = {"--bind", "127.0.0.1", "--port", std::to_string(port_), "--save", "",
                    "--appendonly", "no", "--dir", dir_.path()};
    base::Result<std::unique_ptr<Process>> p = Process::Spawn(redis, std::move(options));
    if (!p) return std::unexpected(p.error());
    process_ = std::move(*p);
    // The server logs to its standard output.
    const auto deadline = std::chrono::steady_clock::now() + 30s;
    while (std::chrono::steady_clock::now() < deadline) {
      if (process_->Stdout().find("Ready to accept connections") != std::string::npos) return {};
      if (!process_->Running()) break;
      std::this_thread::sleep_for(20ms);
    }
    return base::Fail("redis-server did not become ready: " + process_->Stdout());
  }

  // Cli runs redis-cli against the server and gives its output.
  base::Result<std::string> Cli(std::vector<std::string> args) {
    SpawnOptions options;
    options.args = {"-h", "127.0.0.1", "-p", std::to_string(port_)};
    options.args.insert(options.args.end(), args.begin(), args.end());
    base::Result<RunResult> r = e2e::Run(FindProgram("redis-cli"), std::move(options), 30s);
    if (!r) return std::unexpected(r.error());
    return r->out;
  }

 private:
  OwnRedis() : dir_("korvane-faults-redis-") {}
  ServiceDir dir_;
  int port_ = 0;
  std::unique_ptr<Process> process_;
};

}  // namespace korvane::e2e

#endif  // KORVANE_TESTS_FAULTS_SERVICES_H_
