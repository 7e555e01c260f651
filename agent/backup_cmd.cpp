// `zlv backup DEVICE --to IMG [--incremental-from IMG]`: a backup of a
// device of the running zlvd, as an agent takes it, through the driver's
// control device and the daemon's device files.
//
// An incremental needs every write since its base's frozen point. The
// driver keeps change records in one queue, until the last holder of the
// control device closes it: then it discards them and marks their devices'
// tracking broken. So each run takes what is queued before it closes and
// keeps the ranges of its device beside its image (IMG.zlv); the next
// incremental applies those, and what was queued meanwhile, after checking
// that tracking stayed complete. Every image is read back against the
// snapshot device it was made from before it replaces IMG.
#include <atomic>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <sys/stat.h>
#include <nlohmann/json.hpp>
#include <thread>
#include <unistd.h>
#include <vector>

#include "agent/backup.h"
#include "agent/commands.h"
#include "agent/daemon_cli.h"
#include "agent/report.h"
#include "client/zlvclient.h"

namespace zlvagent {

namespace {

using namespace cli;

constexpr size_t WORKER_BUFFER = 1 << 20;
constexpr size_t COPY_CHUNK = 1 << 20;

std::atomic<bool> interrupted{false};

void on_signal(int) { interrupted.store(true); }

struct backup_options {
  std::string device, image, base, backing;
  bool json = false, verify = true;
};

double since(std::chrono::steady_clock::time_point t0) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
}

// --- the image's record ------------------------------------------------------

// IMG.zlv: which device the image is of, and the changed ranges its run
// took from the driver after the frozen point.
struct image_record {
  std::string device;
  unsigned major = 0, minor = 0;
  uint64_t bytes = 0;
  int session_id = 0;
  uint64_t time = 0;
  bool complete = false;  // tracking stayed complete while the run took records
  extents changes;
};

std::string record_path(const std::string &image) { return image + ".zlv"; }

bool write_record(const std::string &path, const image_record &r) {
  nlohmann::json ranges = nlohmann::json::array();
  for (const auto &e : r.changes.ranges())
    ranges.push_back({e.first, e.second - e.first});
  nlohmann::json j = {{"device", r.device}, {"major", r.major},   {"minor", r.minor},
                      {"bytes", r.bytes},   {"session", r.session_id}, {"time", r.time},
                      {"complete", r.complete}, {"changes", ranges}};
  std::ofstream out(path, std::ios::trunc);
  out << j.dump() << "\n";
  return (bool)out.flush();
}

bool read_record(const std::string &path, image_record *r) {
  std::ifstream in(path);
  if (!in)
    return false;
  nlohmann::json j = nlohmann::json::parse(in, nullptr, false);
  if (j.is_discarded() || !j.is_object())
    return false;
  try {
    r->device = j.at("device").get<std::string>();
    r->major = j.at("major").get<unsigned>();
    r->minor = j.at("minor").get<unsigned>();
    r->bytes = j.at("bytes").get<uint64_t>();
    r->session_id = j.at("session").get<int>();
    r->time = j.at("time").get<uint64_t>();
    r->complete = j.at("complete").get<bool>();
    for (const auto &e : j.at("changes"))
      r->changes.add(e.at(0).get<uint64_t>(), e.at(1).get<uint64_t>());
  } catch (const nlohmann::json::exception &) {
    return false;
  }
  r->changes.normalise();
  return true;
}

// --- host file copies ---------------------------------------------------------

struct fd_guard {
  int fd = -1;
  ~fd_guard() {
    if (fd >= 0)
      ::close(fd);
  }
};

int read_exact(int fd, char *buf, size_t len, uint64_t pos) {
  size_t done = 0;
  while (done < len) {
    ssize_t n = pread(fd, buf + done, len - done, (off_t)(pos + done));
    if (n < 0 && errno == EINTR && !interrupted.load())
      continue;
    if (n < 0)
      return -errno;
    if (n == 0)
      return -EIO;  // the device ended early
    done += (size_t)n;
  }
  return 0;
}

int write_exact(int fd, const char *buf, size_t len, uint64_t pos) {
  size_t done = 0;
  while (done < len) {
    ssize_t n = pwrite(fd, buf + done, len - done, (off_t)(pos + done));
    if (n < 0 && errno == EINTR && !interrupted.load())
      continue;
    if (n <= 0)
      return n < 0 ? -errno : -EIO;
    done += (size_t)n;
  }
  return 0;
}

// [start, end) bytes from one file to the same place of another.
int copy_bytes(int from, int to, uint64_t start, uint64_t end, std::vector<char> &buf,
               const std::function<void(uint64_t)> &done) {
  for (uint64_t at = start; at < end;) {
    if (interrupted.load())
      return -EINTR;
    size_t want = (size_t)std::min<uint64_t>(buf.size(), end - at);
    int ret = read_exact(from, buf.data(), want, at);
    if (ret == 0)
      ret = write_exact(to, buf.data(), want, at);
    if (ret < 0)
      return ret;
    at += want;
    done(want);
  }
  return 0;
}

// --- the run --------------------------------------------------------------------

struct run_state {
  backup_options opt;
  device dev;
  std::string version;
  control ctl;
  // The session and its donated worker.
  snap_shot_request reply{};
  bool running = false;
  std::thread worker;
  std::atomic<long> worker_result{-EBADF};
  int backing_fd = -1;
  std::vector<char> buffer;
  // What the report shows.
  bool incremental = false;
  uint64_t snapshot_read = 0, image_written = 0, backing_bytes = 0, records = 0, record_sectors = 0;
  uint64_t other_records = 0;
  double copy_s = 0, elapsed_s = 0;
  bool tracking = true, verified = false;
  uint64_t first_diff = 0;
  std::string session_error, error;
  int status = OK;
};

error fail(run_state *s, const error &e) {
  if (!s->status) {
    s->status = e.status;
    s->error = e.line;
  }
  return e;
}

// Takes every queued record; keeps the ranges of our device.
error take_changes(run_state *s, extents *into) {
  std::vector<change_record_usr_v2> recs;
  int tracking = 1;
  long ret = drain_changes(&s->ctl, &recs, &tracking);
  if (ret < 0)
    return {FAILED, std::string("fetching change records: ") + strerror((int)-ret)};
  if (!tracking)
    s->tracking = false;
  for (const auto &r : recs) {
    if (r.major == s->dev.major && r.minor == s->dev.minor) {
      into->add(r.start_sector, r.num_sectors);
      s->records++;
    } else {
      s->other_records++;
    }
  }
  into->normalise();
  return {};
}

error start_session(run_state *s) {
  const device &d = s->dev;
  std::string backing = s->opt.backing.empty() ? s->opt.image + ".cow" : s->opt.backing;
  // Only a regular file is made, used and removed again.
  struct stat st;
  if (::lstat(backing.c_str(), &st) == 0 && !S_ISREG(st.st_mode))
    return {USAGE, "backing file " + backing + " is not a regular file"};
  s->reply = make_request((int)d.major, (int)d.minor, d.name, "/dev/" + d.name, backing, "host",
                          MODE_CHANGE_TRACKING | USER_SPACE_FILE);
  long ret = s->ctl.start_session(&s->reply);
  if (ret < 0)
    return start_refused(&s->ctl, s->reply, ret, d);
  s->running = true;
  // The worker does the backing file's I/O on our descriptor, through our buffer.
  s->backing_fd = ::open(backing.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (s->backing_fd < 0) {
    int e = errno;
    s->ctl.no_thread_shutdown(s->reply.id);
    s->running = false;
    return {FAILED, "backing file " + backing + ": " + strerror(e)};
  }
  s->buffer.assign(WORKER_BUFFER, 0);
  zn_thread_info info{};
  info.id = s->reply.id;
  info.session_id = s->reply.id;
  info.file_fd = s->backing_fd;
  info.buffer_size = (int32_t)WORKER_BUFFER;
  info.user_addr = (uint64_t)(uintptr_t)s->buffer.data();
  s->worker = std::thread([s, info] { s->worker_result.store(s->ctl.run_io_thread(info)); });
  long waited = s->ctl.wait_for_worker(s->reply.id);
  if (s->ctl.no_thread_shutdown(s->reply.id) < 0 || waited < 0)
    return {FAILED, "the worker of session " + std::to_string(s->reply.id) + " did not attach"};
  return {};
}

error stop_session(run_state *s) {
  if (!s->running)
    return {};
  snap_shot_request req{};
  long ret = s->ctl.stop_session(s->reply.id, &req);
  if (ret < 0)
    return {BUSY, "zlv" + std::to_string(s->reply.id) +
                      " is open or mounted elsewhere: the driver refused to stop session " +
                      std::to_string(s->reply.id) + " (close it, then zlv stop " + std::to_string(s->reply.id) +
                      ")"};
  s->running = false;
  return {};
}

// The worker leaves once its session has ended; the backing file means
// nothing without the driver's map of it.
void release_worker(run_state *s) {
  if (s->worker.joinable())
    s->worker.join();
  if (s->backing_fd >= 0) {
    struct stat st;
    if (fstat(s->backing_fd, &st) == 0)
      s->backing_bytes = (uint64_t)st.st_size;
    ::close(s->backing_fd);
    s->backing_fd = -1;
    std::error_code ec;
    std::filesystem::remove(s->opt.backing.empty() ? s->opt.image + ".cow" : s->opt.backing, ec);
  }
}

// The image: the whole snapshot, or the base with the changed ranges over it.
error make_image(run_state *s, const std::string &snapshot, const std::string &tmp, const extents &changed,
                 progress_printer &progress) {
  fd_guard in, out, base;
  in.fd = ::open(snapshot.c_str(), O_RDONLY | O_CLOEXEC);
  if (in.fd < 0) {
    int e = errno;
    if (e == EPERM || e == EACCES)
      return {PERMISSION, "the driver refused this process " + snapshot +
                              " (only the session's starter and its descendants may open it)"};
    return {FAILED, snapshot + ": " + strerror(e)};
  }
  out.fd = ::open(tmp.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (out.fd < 0)
    return {FAILED, tmp + ": " + strerror(errno)};
  const uint64_t size = s->dev.size;
  std::vector<char> buf(COPY_CHUNK);
  auto t0 = std::chrono::steady_clock::now();
  int ret;
  if (!s->incremental) {
    uint64_t done = 0;
    progress("copy", 0, size);
    ret = copy_bytes(in.fd, out.fd, 0, size, buf, [&](uint64_t n) {
      done += n;
      progress("copy", done, size);
    });
    s->snapshot_read += done;
    s->image_written = done;
  } else {
    base.fd = ::open(s->opt.base.c_str(), O_RDONLY | O_CLOEXEC);
    if (base.fd < 0)
      return {FAILED, s->opt.base + ": " + strerror(errno)};
    uint64_t done = 0, total = 0;
    progress("base", 0, size);
    ret = copy_bytes(base.fd, out.fd, 0, size, buf, [&](uint64_t n) {
      done += n;
      progress("base", done, size);
    });
    for (const auto &e : changed.ranges())
      if (e.first * 512 < size)
        total += std::min<uint64_t>(e.second * 512, size) - e.first * 512;
    done = 0;
    progress("changes", 0, total);
    for (const auto &e : changed.ranges()) {
      if (ret < 0 || e.first * 512 >= size)
        continue;
      ret = copy_bytes(in.fd, out.fd, e.first * 512, std::min<uint64_t>(e.second * 512, size), buf,
                       [&](uint64_t n) {
                         done += n;
                         progress("changes", done, total);
                       });
    }
    s->snapshot_read += done;
    s->image_written = done;
  }
  s->copy_s = since(t0);
  if (ret == 0 && fsync(out.fd) < 0)
    ret = -errno;
  if (ret == -EINTR && interrupted.load())
    return {FAILED, "interrupted"};
  if (ret < 0)
    return {FAILED, "copying " + snapshot + " to " + tmp + ": " + strerror(-ret)};
  if (!s->opt.verify)
    return {};
  // Read back: the image against the snapshot it was made from.
  std::vector<char> img(COPY_CHUNK);
  uint64_t at = 0;
  progress("verify", 0, size);
  while (at < size) {
    if (interrupted.load())
      return {FAILED, "interrupted"};
    size_t want = (size_t)std::min<uint64_t>(COPY_CHUNK, size - at);
    ret = read_exact(in.fd, buf.data(), want, at);
    if (ret == 0)
      ret = read_exact(out.fd, img.data(), want, at);
    if (ret < 0)
      return {FAILED, "reading back " + tmp + ": " + strerror(-ret)};
    if (memcmp(buf.data(), img.data(), want) != 0) {
      size_t i = 0;
      while (buf[i] == img[i])
        i++;
      s->first_diff = at + i;
      return {FAILED, tmp + " differs from " + snapshot + " at byte " + std::to_string(at + i)};
    }
    at += want;
    progress("verify", at, size);
  }
  s->verified = true;
  return {};
}

std::string verdict(const run_state &s) {
  const char *kind = s.incremental ? "incremental" : "full";
  if (s.status)
    return "FAILED: " + s.error;
  if (!s.opt.verify)
    return std::string("done: ") + kind + " " + human_bytes(s.dev.size) + ", not verified";
  return std::string("verified: ") + kind + " " + human_bytes(s.dev.size) + " identical";
}

void print_report(const run_state &s) {
  // The driver times its freeze with the coarse clock, a millisecond a step:
  // no decimals it does not have.
  auto ms = [](uint64_t sec, uint64_t nsec) {
    char b[32];
    snprintf(b, sizeof(b), "%.0f ms", ((double)sec + (double)nsec / 1e9) * 1e3);
    return std::string(b);
  };
  const snap_shot_request &r = s.reply;
  if (s.opt.json) {
    nlohmann::json j = {
        {"version", s.version},
        {"ok", s.status == OK},
        {"status", s.status},
        {"kind", s.incremental ? "incremental" : "full"},
        {"device", {{"name", s.dev.name}, {"major", s.dev.major}, {"minor", s.dev.minor}, {"bytes", s.dev.size}}},
        {"image", s.opt.image},
        {"base", s.incremental ? nlohmann::json(s.opt.base) : nlohmann::json(nullptr)},
        {"session_id", r.id > 0 ? r.id : 0},
        {"freeze",
         {{"get_freeze_s", (double)r.sec_get_freez + (double)r.nsec_get_freez / 1e9},
          {"froze_s", (double)r.sec_froze + (double)r.nsec_froze / 1e9}}},
        {"backing_file_bytes", s.backing_bytes},
        {"snapshot_bytes_read", s.snapshot_read},
        {"image_bytes_written", s.image_written},
        {"copy_s", s.copy_s},
        {"change_records",
         {{"records", s.records}, {"sectors", s.record_sectors}, {"tracking_complete", s.tracking}}},
        {"verified", s.verified},
        {"first_difference", s.verified || !s.first_diff ? nlohmann::json(nullptr) : nlohmann::json(s.first_diff)},
        {"session_error", s.session_error},
        {"elapsed_s", s.elapsed_s},
        {"error", s.error},
        {"verdict", verdict(s)},
    };
    printf("%s\n", j.dump().c_str());
    return;
  }
  if (!s.version.empty())
    printf("zlvdriver %s\n", s.version.c_str());
  if (!s.dev.name.empty())
    printf("device: %s (%u,%u), %s, of zlvd at %s\n", s.dev.name.c_str(), s.dev.major, s.dev.minor,
           human_bytes(s.dev.size).c_str(), zlvc_state_dir());
  if (r.id > 0) {
    if (s.incremental)
      printf("incremental (zlv%d) from %s -> %s:\n", r.id, s.opt.base.c_str(), s.opt.image.c_str());
    else
      printf("full backup (zlv%d) -> %s:\n", r.id, s.opt.image.c_str());
    printf("  freeze window: driver: freeze %s, frozen %s\n", ms(r.sec_get_freez, r.nsec_get_freez).c_str(),
           ms(r.sec_froze, r.nsec_froze).c_str());
    printf("  backing file %s\n", human_bytes(s.backing_bytes).c_str());
    printf("  read from snapshot device: %s in %.2f s (%s/s)\n", human_bytes(s.snapshot_read).c_str(), s.copy_s,
           human_bytes(s.copy_s > 0 ? (uint64_t)((double)s.snapshot_read / s.copy_s) : 0).c_str());
    if (!s.session_error.empty())
      printf("  session error: %s\n", s.session_error.c_str());
  }
  if (s.incremental)
    printf("change records: %llu covering %llu sectors; tracking %s\n", (unsigned long long)s.records,
           (unsigned long long)s.record_sectors, s.tracking ? "complete" : "INCOMPLETE");
  printf("elapsed: %.1f s\n", s.elapsed_s);
  printf("%s\n", verdict(s).c_str());
}

error run(run_state *s, const std::string &tmp, image_record *rec) {
  backup_options &o = s->opt;
  if (error e = open_control(&s->ctl))
    return e;
  if (error e = resolve_device(o.device, &s->dev))
    return e;
  version_info vi{};
  if (s->ctl.get_version(&vi) == 0)
    s->version = version_string(vi);
  // Multi-queue disks need the fallback request function.
  char kallsyms[4096];
  uint64_t offset = 0;
  std::ifstream ks;
  if (zlvc_kallsyms_path(nullptr, kallsyms, sizeof(kallsyms)) == 0 && (ks.open(kallsyms), ks)) {
    std::string listing((std::istreambuf_iterator<char>(ks)), std::istreambuf_iterator<char>());
    if (fallback_fn_offset(listing, &offset))
      s->ctl.ioctl(SetDefaultRequestFn, &offset);
  }

  image_record base;
  extents changed;
  if (s->incremental) {
    if (!read_record(record_path(o.base), &base))
      return {USAGE, o.base + " is not an image of zlv backup (no readable " + record_path(o.base) + ")"};
    if (base.device != s->dev.name || base.major != s->dev.major || base.minor != s->dev.minor ||
        base.bytes != s->dev.size)
      return {USAGE, o.base + " is a backup of " + base.device + ", not of " + s->dev.name + " as it is now"};
    changed = base.changes;
  }
  // What was queued since the last run. A new session clears a broken
  // device's mark, so it is read before the start.
  if (error e = take_changes(s, &changed))
    return e;
  if (s->incremental && (!base.complete || !s->tracking))
    return {FAILED, "the change records of " + s->dev.name + " since " + o.base +
                        " are incomplete (the driver lost some); take a full backup"};
  // From the start on, tracking is complete again until the driver loses records.
  s->tracking = true;

  if (error e = start_session(s))
    return e;
  std::string snapshot;
  if (error e = snapshot_file(s->reply.id, &snapshot))
    return e;
  // Records queued up to now cover the frozen point; the later ones only add.
  extents after;
  if (error e = take_changes(s, &after))
    return e;
  for (const auto &r : after.ranges())
    changed.add(r.first, r.second - r.first);
  changed.normalise();
  s->record_sectors = changed.sectors();

  progress_printer progress(stderr, isatty(STDERR_FILENO) != 0);
  error made = make_image(s, snapshot, tmp, changed, progress);
  std::string err;
  if (s->ctl.session_error(s->reply.id, &err) >= 0)
    s->session_error = err;
  if (error e = stop_session(s))
    return e;
  release_worker(s);
  // A failed session is why its snapshot could not be read.
  if (!s->session_error.empty())
    return {FAILED, "session " + std::to_string(s->reply.id) + " failed: " + s->session_error};
  if (made)
    return made;
  if (s->worker_result.load() != 0)
    return {FAILED, "the worker of session " + std::to_string(s->reply.id) + " ended with " +
                        std::to_string(s->worker_result.load())};
  // What came after the frozen point, for the next incremental. Closing
  // the control device at once leaves the least time for a record to come
  // in and be discarded by that last close.
  error taken = take_changes(s, &after);
  s->ctl.close();
  if (taken)
    return taken;
  rec->device = s->dev.name;
  rec->major = s->dev.major;
  rec->minor = s->dev.minor;
  rec->bytes = s->dev.size;
  rec->session_id = s->reply.id;
  rec->time = s->reply.time;
  rec->complete = s->tracking;
  rec->changes = after;
  return {};
}

int run_backup(backup_options opt) {
  auto t0 = std::chrono::steady_clock::now();
  run_state s;
  s.opt = std::move(opt);
  s.incremental = !s.opt.base.empty();
  struct sigaction sa {}, old_int{}, old_term{};
  sa.sa_handler = on_signal;
  sa.sa_flags = SA_RESTART;
  sigaction(SIGINT, &sa, &old_int);
  sigaction(SIGTERM, &sa, &old_term);

  std::string tmp = s.opt.image + ".part";
  image_record rec;
  error e = run(&s, tmp, &rec);
  if (e)
    fail(&s, e);
  // Whatever failed, the session and its worker go (unless the driver has
  // just refused the stop).
  if (s.running && s.status != BUSY) {
    if (error st = stop_session(&s))
      report(st);
  }
  if (!s.running)
    release_worker(&s);
  else if (s.worker.joinable())
    s.worker.detach();  // the driver refused the stop; the process exit ends it
  std::error_code ec;
  // The image and its record replace the old ones together.
  std::string record = record_path(s.opt.image);
  if (!s.status) {
    if (!write_record(record + ".part", rec))
      fail(&s, {FAILED, "cannot write " + record});
    else if (std::filesystem::rename(tmp, s.opt.image, ec), ec)
      fail(&s, {FAILED, "cannot rename " + tmp + " to " + s.opt.image + ": " + ec.message()});
    else if (std::filesystem::rename(record + ".part", record, ec), ec)
      fail(&s, {FAILED, "cannot rename " + record + ".part: " + ec.message()});
  }
  if (s.status) {
    std::filesystem::remove(tmp, ec);
    std::filesystem::remove(record + ".part", ec);
  }
  if (s.other_records)
    fprintf(stderr,
            "zlv: took %llu change records of other devices from the driver's queue; their next incremental "
            "needs a full backup first\n",
            (unsigned long long)s.other_records);
  s.elapsed_s = since(t0);
  if (s.reply.id > 0 || s.opt.json)
    print_report(s);
  fflush(stdout);
  if (s.status)
    fprintf(stderr, "zlv: %s\n", s.error.c_str());
  sigaction(SIGINT, &old_int, nullptr);
  sigaction(SIGTERM, &old_term, nullptr);
  return s.status;
}

} // namespace

void add_backup_command(CLI::App &app, int *status) {
  auto opt = std::make_shared<backup_options>();
  CLI::App *sub = app.add_subcommand(
      "backup", "back up a device of the running zlvd (ZLV_STATE, default /run/zlv) into an image: a full\n"
                "backup, or an incremental one from an earlier image and the driver's change records; the\n"
                "image is read back against the snapshot before it replaces IMG");
  sub->add_option("device", opt->device, "the device as the host sees it: sdb1, or a file under DIR/dev")
      ->required();
  sub->add_option("--to", opt->image, "the image to write")->required();
  sub->add_option("--incremental-from", opt->base, "an earlier image of the device made by zlv backup");
  sub->add_option("--backing", opt->backing, "the session's backing file (default: IMG.cow)");
  sub->add_flag("--json", opt->json, "print the report as one JSON object");
  sub->add_flag("!--no-verify", opt->verify, "do not read the image back against the snapshot");
  sub->final_callback([opt, status] { *status = run_backup(*opt); });
}

} // namespace zlvagent
