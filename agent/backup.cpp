// Backup steps: sessions with their worker, device copies, change records.
#include "agent/backup.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <filesystem>

#include <emu/syscalls.h>

namespace zlvagent {

namespace {

// 1 MiB, a whole number of 512-byte sectors (2048). It bounds the memory of the copies and the
// verification whatever the device's size.
constexpr size_t COPY_CHUNK = 1 << 20;

// The steady clock is not moved by changes to the system time, so durations cannot jump or go
// negative.
double since(std::chrono::steady_clock::time_point t0) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
}

long write_all(int fd, const char *buf, size_t len, uint64_t pos) {
  size_t done = 0;
  while (done < len) {
    ssize_t n = sys_pwrite((unsigned int)fd, buf + done, len - done, (loff_t)(pos + done));
    if (n < 0)
      return n;
    // A write that accepts nothing would make this loop spin for ever, so it counts as an I/O
    // error.
    if (n == 0)
      return -EIO;
    done += (size_t)n;
  }
  return 0;
}

} // namespace

backup_session::~backup_session() {
  // This must come before the members are destroyed: worker_'s destructor joins the task, which
  // leaves only when the session ends. The control passed to start() must therefore outlive a
  // running session.
  if (running_ && ctl_)
    stop(ctl_);
}

long backup_session::start(control *ctl, task_struct *agent, const target &t, const std::string &backing,
                           int mode, size_t buffer_size) {
  if (running_)
    return -EBUSY;
  ctl_ = ctl;
  // reply_ serves as both request and reply: the driver's answer overwrites it, and the session id
  // used from here on comes from there.
  reply_ = make_request(t.major, t.minor, t.name, t.path, backing, "host", mode);
  long ret = ctl->start_session(&reply_);
  if (ret < 0) {
    failed_ = "StartZV2";
    return ret;
  }
  // Set as soon as the driver holds a session, so that stop() in the failure paths below does its
  // work.
  running_ = true;
  ret = worker_.start(ctl, agent, reply_.id, backing, buffer_size, reply_.id);
  if (ret < 0) {
    failed_ = "opening the backing file";
    // No worker task exists on this path, so there is nothing to join and the session is given up
    // without StopZV.
    ctl->no_thread_shutdown(reply_.id);
    running_ = false;
    return ret;
  }
  ret = ctl->wait_for_worker(reply_.id);
  // The wait also ends for a thread that failed before attaching; only a
  // session that never had a thread is given up by NoThreadShutdown, which
  // changes nothing once the worker is attached.
  long given_up = ctl->no_thread_shutdown(reply_.id);
  if (given_up < 0) {
    failed_ = "attaching the worker";
    // Stopped by the driver already (StopZV then finds no such id), or the
    // command itself failed and the session still runs.
    stop(ctl);
    // An error from the wait is reported first; given_up is returned only when the wait itself had
    // succeeded.
    return ret < 0 ? ret : given_up;
  }
  // Here the second check passed but the wait failed, so the session is ended in the ordinary way
  // with stop().
  if (ret < 0) {
    failed_ = "ThreadWaitTimeout";
    stop(ctl);
    return ret;
  }
  return 0;
}

long backup_session::stop(control *ctl) {
  if (!running_)
    return 0;
  snap_shot_request req{};
  // A separate request receives the reply, so reply_ and id() still describe the session after it
  // is stopped.
  long ret = ctl->stop_session(reply_.id, &req);
  // running_ stays true when the driver refuses, so the caller can try again. Joining here could
  // block for ever, as the worker leaves only with its session.
  if (ret < 0)
    return ret;
  running_ = false;
  worker_result_ = worker_.join();
  return 0;
}

void extents::add(uint64_t start, uint64_t len) {
  // Empty ranges are dropped; the rest are stored as start and exclusive end, so (8, 4) becomes
  // [8, 12).
  if (len)
    r_.emplace_back(start, start + len);
}

void extents::normalise() {
  std::sort(r_.begin(), r_.end());
  std::vector<std::pair<uint64_t, uint64_t>> out;
  for (const auto &e : r_) {
    // Touching ranges merge as well as overlapping ones: [0, 8), [4, 10), [8, 16) become [0, 16).
    // The max keeps the longer end when a range lies inside the previous one.
    if (!out.empty() && e.first <= out.back().second)
      out.back().second = std::max(out.back().second, e.second);
    else
      out.push_back(e);
  }
  r_ = std::move(out);
}

// Overlapping ranges would be counted twice, so the set should be normalised first.
uint64_t extents::sectors() const {
  uint64_t n = 0;
  for (const auto &e : r_)
    n += e.second - e.first;
  return n;
}

// Walks both sorted lists together. [0, 100) minus [10, 20) and [50, 120) gives [0, 10) and [20,
// 50).
extents extents::minus(const extents &other) const {
  extents out;
  size_t j = 0;
  const auto &o = other.r_;
  for (const auto &e : r_) {
    uint64_t at = e.first;
    // Ranges of the other set that end at or before this start cannot touch later ranges either,
    // so j never moves back.
    while (j < o.size() && o[j].second <= at)
      j++;
    // A separate index is used because one range of the other set can cover parts of several here:
    // [5, 25) cuts both [0, 10) and [20, 30), so j must still point at it for the second.
    size_t k = j;
    while (at < e.second) {
      // Nothing further overlaps this range, so its remainder is kept whole.
      if (k >= o.size() || o[k].first >= e.second) {
        out.r_.emplace_back(at, e.second);
        break;
      }
      if (o[k].first > at)
        out.r_.emplace_back(at, o[k].first);
      at = std::max(at, o[k].second);
      k++;
    }
  }
  return out;
}

extents record_extents(const std::vector<change_record_usr_v2> &records, uint64_t major, uint64_t minor) {
  extents e;
  for (const auto &r : records)
    if (r.major == major && r.minor == minor)
      e.add(r.start_sector, r.num_sectors);
  e.normalise();
  return e;
}

long drain_changes(control *ctl, std::vector<change_record_usr_v2> *out, int *tracking, int batch) {
  *tracking = 1;
  long total = 0;
  for (;;) {
    // Repeated before each fetch, since a fetch otherwise waits until a full batch is queued.
    long ret = ctl->unblock_changes();
    if (ret < 0)
      return ret;
    int tr = 0, inq = 0;
    ret = ctl->fetch_changes(batch, out, &tr, &inq);
    if (ret < 0)
      return ret;
    // One incomplete batch makes the whole result incomplete; later batches do not set it back to
    // 1.
    if (tr != 1)
      *tracking = 0;
    total += ret;
    // A short batch or an empty queue ends the drain. With 10000 records queued and none added,
    // batches of 4096 return 4096, 4096 and 1808, and the last one stops it.
    if (ret < batch || inq == 0)
      return total;
  }
}

copy_result copy_device(const std::string &device, const std::string &image, const copy_progress &progress) {
  copy_result res;
  auto t0 = std::chrono::steady_clock::now();
  device_reader dev;
  res.err = dev.open(device);
  if (res.err < 0)
    return res;
  long out = sys_open(image.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  if (out < 0) {
    res.err = out;
    return res;
  }
  std::vector<char> buf(COPY_CHUNK);
  const uint64_t size = dev.size();
  if (progress)
    progress(0, size);
  while (res.bytes < size) {
    // The last chunk is cut to what is left: 2.5 MiB is copied as 1, 1 and 0.5 MiB.
    size_t want = (size_t)std::min<uint64_t>(buf.size(), size - res.bytes);
    long n = dev.read(res.bytes, buf.data(), want);
    if (n < 0) {
      res.err = n;
      break;
    }
    // read() comes back short only at the device's end, so the device gave less than the size it
    // reported and the image would be incomplete.
    if ((size_t)n != want) {
      res.err = -EIO;
      break;
    }
    long w = write_all((int)out, buf.data(), want, res.bytes);
    if (w < 0) {
      res.err = w;
      break;
    }
    res.bytes += want;
    if (progress)
      progress(res.bytes, size);
  }
  long c = sys_close((unsigned int)out);
  // A failed close can mean lost data, so it is reported, but it does not hide an earlier error.
  if (!res.err && c < 0)
    res.err = c;
  res.seconds = since(t0);
  return res;
}

copy_result build_incremental(const std::string &device, const std::string &base, const std::string &image,
                              const extents &changed, const copy_progress &progress) {
  copy_result res;
  auto t0 = std::chrono::steady_clock::now();
  std::error_code ec;
  std::filesystem::copy_file(base, image, std::filesystem::copy_options::overwrite_existing, ec);
  if (ec) {
    res.err = -(ec.value() ? ec.value() : EIO);
    return res;
  }
  device_reader dev;
  res.err = dev.open(device);
  if (res.err < 0)
    return res;
  // Opened without O_TRUNC: the base's contents must stay wherever no changed range is written.
  long out = sys_open(image.c_str(), O_WRONLY, 0);
  if (out < 0) {
    res.err = out;
    return res;
  }
  const uint64_t size = dev.size();
  uint64_t total = 0;
  // Ranges are in 512-byte sectors and are clipped to the device. On a 10240-byte device, [16, 24)
  // covers bytes 8192 to 10240, so 2048 count towards the total.
  for (const auto &e : changed.ranges())
    if (e.first * 512 < size)
      total += std::min<uint64_t>(e.second * 512, size) - e.first * 512;
  if (progress)
    progress(0, total);
  std::vector<char> buf(COPY_CHUNK);
  for (const auto &e : changed.ranges()) {
    uint64_t at = e.first * 512;
    const uint64_t end = std::min<uint64_t>(e.second * 512, size);
    // A range that starts at or past the device's end has at >= end and is skipped.
    while (at < end && !res.err) {
      size_t want = (size_t)std::min<uint64_t>(buf.size(), end - at);
      long n = dev.read(at, buf.data(), want);
      if (n < 0 || (size_t)n != want) {
        res.err = n < 0 ? n : -EIO;
        break;
      }
      long w = write_all((int)out, buf.data(), want, at);
      if (w < 0) {
        res.err = w;
        break;
      }
      at += want;
      res.bytes += want;
      if (progress)
        progress(res.bytes, total);
    }
    if (res.err)
      break;
  }
  long c = sys_close((unsigned int)out);
  if (!res.err && c < 0)
    res.err = c;
  res.seconds = since(t0);
  return res;
}

verify_result verify_file(const std::string &path, const std::vector<char> &expected) {
  verify_result v;
  FILE *f = fopen(path.c_str(), "rb");
  if (!f)
    return v;
  std::vector<char> buf(COPY_CHUNK);
  v.identical = true;
  for (;;) {
    size_t n = fread(buf.data(), 1, buf.size(), f);
    if (n == 0)
      break;
    // How much of this chunk the expected data can still cover. For a 150-byte file against 100
    // expected bytes it is 100, less than n, so the file differs at offset 100.
    size_t cmp = (size_t)std::min<uint64_t>(n, expected.size() - std::min<uint64_t>(v.bytes, expected.size()));
    if (cmp < n || memcmp(buf.data(), expected.data() + v.bytes, cmp) != 0) {
      size_t i = 0;
      while (i < cmp && buf[i] == expected[v.bytes + i])
        i++;
      v.identical = false;
      v.first_diff = v.bytes + i;
      v.bytes += i;
      break;
    }
    v.bytes += n;
  }
  fclose(f);
  // Everything read matched but the file ended early, so the first difference is at the file's
  // length.
  if (v.identical && v.bytes != expected.size()) {
    v.identical = false;
    v.first_diff = v.bytes;
  }
  return v;
}

} // namespace zlvagent
