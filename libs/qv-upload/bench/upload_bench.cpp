// Throughput and peak memory of one multipart upload job of a 256 MiB file to the local fake
// backend, beside a plain libcurl PUT of the same bytes to the same server in the same run.
// Peak memory is the rise of the process's peak resident set (VmHWM, reset before each
// iteration) over its resident set at the start of the iteration; the fake server runs in this
// process, so its buffers count too.
#include <benchmark/benchmark.h>
#include <curl/curl.h>
#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <string>

#include "fake_backend.hpp"
#include "qv_upload/worker.hpp"
#include "temp_dir.hpp"

namespace {

using qv_upload::testing::FakeBackend;
using qv_upload::testing::FakeOptions;

constexpr std::int64_t kFileBytes = 256 * 1024 * 1024;
constexpr std::int64_t kPartSize = 8 * 1024 * 1024;

struct World {
  qv_upload::testing::TempDir dir;
  FakeBackend fake{FakeOptions{std::string("bench-token"), false}};
  std::filesystem::path file = dir.path() / "video.mp4";

  World() {
    std::ofstream out(file, std::ios::binary);
    for (std::int64_t done = 0; done < kFileBytes; done += 1024 * 1024) {
      const auto chunk =
          qv_upload::testing::patterned_bytes(1024 * 1024, static_cast<unsigned>(done >> 20));
      out.write(chunk.data(), static_cast<std::streamsize>(chunk.size()));
    }
  }
};

World& world() {
  static World w;
  return w;
}

std::int64_t status_kib(const char* field) {
  std::ifstream in("/proc/self/status");
  for (std::string line; std::getline(in, line);) {
    if (line.rfind(field, 0) == 0) return std::stoll(line.substr(std::string(field).size()));
  }
  return 0;
}

// Resets VmHWM to the current resident set and returns that set in KiB.
std::int64_t reset_peak() {
  std::ofstream("/proc/self/clear_refs") << "5";
  return status_kib("VmRSS:");
}

double peak_rise_mib(std::int64_t baseline_kib) {
  return static_cast<double>(status_kib("VmHWM:") - baseline_kib) / 1024.0;
}

double g_plain_mbps = 0;
double g_job_mbps = 0;
double g_job_tmpfs_mbps = 0;
double g_job_peak_mib = 0;

std::size_t read_fd(char* buffer, std::size_t size, std::size_t count, void* user) {
  const ssize_t n = ::read(*static_cast<int*>(user), buffer, size * count);
  return n < 0 ? CURL_READFUNC_ABORT : static_cast<std::size_t>(n);
}

std::size_t drop(char*, std::size_t size, std::size_t count, void*) { return size * count; }

// The whole file in one PUT straight from the file descriptor: the best a client can do.
void BM_PlainCurlPut(benchmark::State& state) {
  World& w = world();
  auto client = *qv_upload::http::HttpClient::create();
  auto backend = qv_upload::http::HttpBackend::with_token_provider(
      client, w.fake.base_url(), [] { return std::optional<std::string>("bench-token"); });
  CURL* curl = curl_easy_init();
  curl_slist* headers = curl_slist_append(nullptr, "Expect:");
  double peak = 0;
  for (auto _ : state) {
    state.PauseTiming();
    const auto url = *backend.presign_put("bench/plain");
    int fd = ::open(w.file.c_str(), O_RDONLY | O_CLOEXEC);
    const auto baseline = reset_peak();
    state.ResumeTiming();
    curl_easy_reset(curl);
    curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
    curl_easy_setopt(curl, CURLOPT_UPLOAD, 1L);
    curl_easy_setopt(curl, CURLOPT_HTTPHEADER, headers);
    curl_easy_setopt(curl, CURLOPT_READFUNCTION, &read_fd);
    curl_easy_setopt(curl, CURLOPT_READDATA, &fd);
    curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, &drop);
    curl_easy_setopt(curl, CURLOPT_INFILESIZE_LARGE, static_cast<curl_off_t>(kFileBytes));
    const CURLcode rc = curl_easy_perform(curl);
    long status = 0;
    curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &status);
    state.PauseTiming();
    peak = std::max(peak, peak_rise_mib(baseline));
    ::close(fd);
    if (rc != CURLE_OK || status != 200) {
      state.SkipWithError("plain PUT failed");
      break;
    }
    state.ResumeTiming();
  }
  curl_slist_free_all(headers);
  curl_easy_cleanup(curl);
  state.SetBytesProcessed(state.iterations() * kFileBytes);
  state.counters["peak_rise_MiB"] = peak;
}

// One claimed job through process_job: create, 32 part PUTs each recorded in SQLite, complete.
void BM_UploadJob(benchmark::State& state) {
  World& w = world();
  auto client = *qv_upload::http::HttpClient::create();
  auto backend = qv_upload::http::HttpBackend::with_token_provider(
      client, w.fake.base_url(), [] { return std::optional<std::string>("bench-token"); });
  qv_upload::worker::HttpPartUploader uploader(client);
  // Arg 0: the database beside the file, as in the application. Arg 1: the database on tmpfs,
  // which leaves out the store's durable commit of each part (a few fsyncs) to show what the
  // pipeline itself costs; on loopback those fsyncs are the bulk of the difference.
  std::optional<qv_upload::testing::TempDir> shm;
  std::filesystem::path db = w.dir.path() / "bench.db";
  if (state.range(0) == 1) {
    if (!std::filesystem::is_directory("/dev/shm")) {
      state.SkipWithError("no /dev/shm");
      return;
    }
    shm.emplace("qv-upload", "/dev/shm");
    db = shm->path() / "bench.db";
  }
  auto store = qv_store::Store::open(db);
  double peak = 0;
  static int run = 0;  // job names stay unique across repetitions
  for (auto _ : state) {
    state.PauseTiming();
    const std::string name = "video-" + std::to_string(run++) + ".mp4";
    qv_store::NewUpload upload{"bench-session", name,       "bench/" + name,
                               w.file.string(), kFileBytes, kPartSize};
    (void)store->enqueue_upload(upload, qv_upload::worker::now_ms());
    auto claimed = store->claim_next_upload(qv_upload::worker::now_ms());
    if (!claimed || !*claimed) {
      state.SkipWithError("no job to claim");
      break;
    }
    const qv_store::UploadJob job = **claimed;
    const auto baseline = reset_peak();
    state.ResumeTiming();
    auto done = qv_upload::worker::process_job(*store, backend, uploader, job,
                                               qv_upload::worker::now_ms(), nullptr);
    state.PauseTiming();
    peak = std::max(peak, peak_rise_mib(baseline));
    if (!done || w.fake.object_size("bench/" + name) != static_cast<std::uint64_t>(kFileBytes)) {
      state.SkipWithError("upload job failed");
      break;
    }
    state.ResumeTiming();
  }
  state.SetBytesProcessed(state.iterations() * kFileBytes);
  state.counters["peak_rise_MiB"] = peak;
  state.counters["part_MiB"] = static_cast<double>(kPartSize) / (1024 * 1024);
  g_job_peak_mib = std::max(g_job_peak_mib, peak);
}

// Medians of several repetitions: the machine may be busy with other work meanwhile.
BENCHMARK(BM_PlainCurlPut)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime()
    ->Iterations(2)
    ->Repetitions(5)
    ->ReportAggregatesOnly(true);
BENCHMARK(BM_UploadJob)
    ->ArgName("db_on_tmpfs")
    ->Arg(0)
    ->Arg(1)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime()
    ->Iterations(2)
    ->Repetitions(5)
    ->ReportAggregatesOnly(true);

// Keeps each run's throughput for the closing comparison line.
class Reporter : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run>& runs) override {
    for (const auto& run : runs) {
      if (run.run_type != Run::RT_Aggregate || run.aggregate_name != "median") continue;
      const double seconds = run.GetAdjustedRealTime() / 1e3;  // per iteration, in ms units
      const double mbps = static_cast<double>(kFileBytes) / 1e6 / seconds;
      if (run.benchmark_name().find("PlainCurlPut") != std::string::npos) g_plain_mbps = mbps;
      if (run.benchmark_name().find("db_on_tmpfs:0") != std::string::npos) g_job_mbps = mbps;
      if (run.benchmark_name().find("db_on_tmpfs:1") != std::string::npos) g_job_tmpfs_mbps = mbps;
    }
    ConsoleReporter::ReportRuns(runs);
  }
};

}  // namespace

int main(int argc, char** argv) {
  curl_global_init(CURL_GLOBAL_DEFAULT);
  benchmark::Initialize(&argc, argv);
  Reporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  if (g_plain_mbps > 0 && g_job_mbps > 0) {
    std::printf(
        "medians: plain PUT %.0f MB/s; upload job %.0f MB/s = %.1f%% of plain (database on "
        "disk), %.0f MB/s = %.1f%% (database on tmpfs); target >= 90%%. Job peak memory rise "
        "%.1f MiB (limit: part %.0f MiB + 32 MiB)\n",
        g_plain_mbps, g_job_mbps, 100.0 * g_job_mbps / g_plain_mbps, g_job_tmpfs_mbps,
        100.0 * g_job_tmpfs_mbps / g_plain_mbps, g_job_peak_mib,
        static_cast<double>(kPartSize) / (1024 * 1024));
  }
  benchmark::Shutdown();
  return 0;
}
