/*
 * Opens and configures a local serial device for RTU: an exclusive advisory lock, raw mode with
 * the configured line settings, and byte I/O with deadlines through the fd helpers. Open closes
 * any earlier descriptor first and closes again on every failure, so fd_ is either -1 or a locked,
 * configured descriptor. FrameGap derives the inter-frame silence from character length and speed.
 */
#include "modbus/serial_port.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <utility>

#include "modbus/errors.h"
#include "modbus/fd_io.h"

namespace velmora::modbus {
namespace {

struct Speed {
  int baud;
  speed_t code;
};

// Maps configured baud numbers to termios speed constants; a baud missing from this table makes
// configure fail.
constexpr Speed kSpeeds[] = {
    {1200, B1200},     {2400, B2400},     {4800, B4800},     {9600, B9600},     {19200, B19200},
    {38400, B38400},   {57600, B57600},   {115200, B115200}, {230400, B230400}, {460800, B460800},
    {500000, B500000}, {576000, B576000}, {921600, B921600}, {1000000, B1000000}, {300, B300},
    {600, B600},
};

bool speedCode(int baud, speed_t* code) {
  for (const auto& s : kSpeeds) {
    if (s.baud == baud) {
      *code = s.code;
      return true;
    }
  }
  return false;
}

// Values outside 5..8 would fall to CS8, but configure refuses them before this is called.
tcflag_t dataBitsFlag(int bits) {
  switch (bits) {
    case 5: return CS5;
    case 6: return CS6;
    case 7: return CS7;
    default: return CS8;
  }
}

// Only excuses a refused tcsetattr: it requires a character device whose major number lies in the
// range below.
bool isPseudoTerminal(int fd) {
  struct stat st{};
  if (::fstat(fd, &st) != 0 || !S_ISCHR(st.st_mode)) return false;
  unsigned m = major(st.st_rdev);
  return m >= 136 && m <= 143;  // Unix98 pty slaves
}

}  // namespace

SerialPort::SerialPort(std::string path, const ClientConfig& config) : path_(std::move(path)), config_(config) {}

SerialPort::~SerialPort() { Close(); }

Status SerialPort::Open() {
  Close();
  auto fail = [&](const std::string& reason) { return std::unexpected(Error{"open " + path_ + ": " + reason}); };
  // O_NONBLOCK keeps open and later reads and writes from waiting. O_NOCTTY keeps the device from
  // becoming the process's controlling terminal.
  fd_ = ::open(path_.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
  if (fd_ < 0) return fail(SystemText(errno));
  // Two runners on one line would interleave their frames; the lock makes the second open fail
  // until the first has closed.
  if (::flock(fd_, LOCK_EX | LOCK_NB) != 0) {
    // A lock held elsewhere is reported as EBUSY, so the message reads as device or resource busy.
    int err = errno == EWOULDBLOCK ? EBUSY : errno;
    Close();
    return fail(SystemText(err));
  }
  if (auto st = configure(); !st) {
    Close();
    return fail(st.error().text);
  }
  return {};
}

Status SerialPort::configure() {
  speed_t speed;
  if (!speedCode(config_.baud, &speed)) return Fail("unsupported speed " + std::to_string(config_.baud));
  if (config_.dataBits < 5 || config_.dataBits > 8) return Fail("unsupported data bits " + std::to_string(config_.dataBits));
  if (config_.stopBits != 1 && config_.stopBits != 2) return Fail("unsupported stop bits " + std::to_string(config_.stopBits));
  termios tio{};
  if (::tcgetattr(fd_, &tio) != 0) return Fail(SystemText(errno));
  ::cfmakeraw(&tio);
  // Clears size, parity, stop-bit and hardware flow-control flags so that only what the config
  // asks for is set. CLOCAL ignores modem status lines, and CREAD enables the receiver.
  tio.c_cflag &= ~(CSIZE | PARENB | PARODD | CSTOPB | CRTSCTS);
  tio.c_cflag |= dataBitsFlag(config_.dataBits) | CLOCAL | CREAD;
  if (config_.parity != Parity::None) tio.c_cflag |= PARENB;
  if (config_.parity == Parity::Odd) tio.c_cflag |= PARODD;
  if (config_.stopBits == 2) tio.c_cflag |= CSTOPB;
  // Software flow control is off so XON/XOFF byte values in binary frames pass as data, and INPCK
  // is off so input parity is not checked.
  tio.c_iflag &= ~(IXON | IXOFF | IXANY | INPCK);
  // With VMIN and VTIME at zero, a read returns at once with whatever is available.
  tio.c_cc[VMIN] = 0;
  tio.c_cc[VTIME] = 0;
  ::cfsetispeed(&tio, speed);
  ::cfsetospeed(&tio, speed);
  // A pseudo-terminal has no line and drops the parity bit; the C library then reports the
  // setting as refused, although everything that matters on a pty was applied.
  if (::tcsetattr(fd_, TCSANOW, &tio) != 0 && !(errno == EINVAL && isPseudoTerminal(fd_))) {
    return Fail(SystemText(errno));
  }
  ::tcflush(fd_, TCIOFLUSH);
  return {};
}

void SerialPort::Close() {
  if (fd_ >= 0) {
    ::close(fd_);  // also releases the lock
    fd_ = -1;
  }
}

Status SerialPort::Write(std::span<const uint8_t> bytes, Clock::time_point deadline) {
  if (fd_ < 0) return std::unexpected(FaultError(Fault::NotOpen));
  return detail::WriteAll(fd_, bytes, deadline, false);
}

Result<size_t> SerialPort::Read(std::span<uint8_t> buf, Clock::time_point deadline) {
  if (fd_ < 0) return std::unexpected(FaultError(Fault::NotOpen));
  return detail::ReadSome(fd_, buf, deadline);
}

void SerialPort::Flush() {
  if (fd_ < 0) return;
  ::tcflush(fd_, TCIFLUSH);
  detail::Drain(fd_);
}

std::chrono::microseconds SerialPort::FrameGap() const {
  // Above 19200 baud a fixed 1.75 ms applies. A non-positive baud takes the same path, which keeps
  // the division below from using zero.
  if (config_.baud > 19200 || config_.baud <= 0) return std::chrono::microseconds(1750);
  // Character length is start + data + parity + stop bits, so 8N1 gives 10 and 8E1 gives 11.
  int bits = 1 + config_.dataBits + (config_.parity == Parity::None ? 0 : 1) + config_.stopBits;
  // This is 3.5 characters in microseconds: 8N1 at 9600 baud gives 10 × 3,500,000 / 9600 = 3645
  // µs.
  return std::chrono::microseconds(int64_t(bits) * 3'500'000 / config_.baud);
}

}  // namespace velmora::modbus
