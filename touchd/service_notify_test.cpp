#include "touchd/service_notify.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <string>
#include <vector>

#include "testing/notify_listener.h"
#include "testing/scratch.h"

namespace {

using Datagrams = std::vector<std::string>;

class ServiceNotify : public ::testing::Test {
 protected:
  void TearDown() override { unsetenv("NOTIFY_SOCKET"); }
  ScratchDir dir_;
};

// Each notice is one datagram, its fields one a line.
void send_each() {
  StatusQueue queue;
  notify_service_status(queue, "attempt %d of %d: identifying", 2, 4);
  notify_service_ready("%s from %s", "C1F5D,2", "/fw/D10.mtprops");
  notify_service_failure(5, "attempt %d of 4: failed resetting or downloading", 1);
  notify_service_failure(0, "touch controller did not come up correctly");
}
const Datagrams kEach = {
    "STATUS=attempt 2 of 4: identifying",
    "READY=1\nSTATUS=C1F5D,2 from /fw/D10.mtprops",
    "STATUS=attempt 1 of 4: failed resetting or downloading\nERRNO=5",
    "STATUS=touch controller did not come up correctly",
};

// The longest names an address holds: a path of 107 bytes and its NUL, an
// abstract socket's name of 108 bytes ("@" and 107 more), which has none.
TEST_F(ServiceNotify, SendsEachNoticeToAPathOrAnAbstractSocket) {
  const std::string abstract = "@kz-touchd-test-" + std::to_string(getpid());
  const std::string longest_path = dir_.file(std::string(107 - dir_.file("").size(), 'p'));
  ASSERT_EQ(107u, longest_path.size());
  const std::string longest_abstract = abstract + std::string(108 - abstract.size(), 'a');
  for (const std::string& name : {dir_.file("notify"), abstract, longest_path, longest_abstract}) {
    SCOPED_TRACE(name);
    NotifyListener listener(name);
    setenv("NOTIFY_SOCKET", name.c_str(), 1);
    EXPECT_TRUE(service_notify_wanted());
    send_each();
    EXPECT_EQ(kEach, listener.received());
  }
}

// Nothing to tell, or nobody to tell it to: nothing happens, quietly.
TEST_F(ServiceNotify, DoesNothingWithoutAUsableSocket) {
  NotifyListener listener(dir_.file("notify"));
  const std::string too_long = "/" + std::string(200, 'x');
  // No address holds a name of 109 bytes.
  const std::string abstract_too_long = "@" + std::string(108, 'x');
  const std::string no_socket = dir_.file("absent");
  const std::string relative = "notify";
  for (const char* value : {static_cast<const char*>(nullptr), "", "@", relative.c_str(),
                            no_socket.c_str(), too_long.c_str(), abstract_too_long.c_str()}) {
    SCOPED_TRACE(value ? value : "(unset)");
    if (value) {
      setenv("NOTIFY_SOCKET", value, 1);
    } else {
      unsetenv("NOTIFY_SOCKET");
    }
    // A socket that is named well but absent is found out by sending.
    EXPECT_EQ(value == no_socket.c_str(), service_notify_wanted());
    testing::internal::CaptureStderr();
    send_each();
    EXPECT_EQ("", testing::internal::GetCapturedStderr());
  }
  EXPECT_EQ(Datagrams{}, listener.received());
}

// A status notice that finds no room in the reader's queue is dropped and
// marks the run's queue full: the later status notices of the run go out
// when there is room at once and are dropped, without waiting, when there
// is none.
TEST_F(ServiceNotify, MarksTheQueueFullWhenAStatusNoticeFindsNoRoom) {
  NotifyListener listener(dir_.file("notify"));
  setenv("NOTIFY_SOCKET", listener.name().c_str(), 1);
  listener.fill(1);
  StatusQueue queue;
  notify_service_status(queue, "one");
  EXPECT_FALSE(queue.full);
  notify_service_status(queue, "two");
  EXPECT_TRUE(queue.full);
  EXPECT_EQ(Datagrams{"STATUS=one"}, listener.received());
  notify_service_status(queue, "three");
  notify_service_status(queue, "four");
  EXPECT_TRUE(queue.full);
  EXPECT_EQ((Datagrams{"STATUS=three", "STATUS=four"}), listener.received());
}

// A message printed after a notice reads errno as the failure left it,
// whether the notice went out or not.
TEST_F(ServiceNotify, LeavesErrnoAsItWas) {
  NotifyListener listener(dir_.file("notify"));
  for (const std::string& name : {listener.name(), dir_.file("absent")}) {
    SCOPED_TRACE(name);
    setenv("NOTIFY_SOCKET", name.c_str(), 1);
    errno = EBUSY;
    send_each();
    EXPECT_EQ(EBUSY, errno);
  }
  EXPECT_EQ(kEach, listener.received());
}

// The text is one line of valid UTF-8 in a datagram systemd takes (at most
// 4096 bytes): a line feed in a path cannot add a field of its own, and a
// text too long is cut between characters, ERRNO= kept.
TEST_F(ServiceNotify, KeepsTheStatusOneLineOfWholeCharacters) {
  NotifyListener listener(dir_.file("notify"));
  setenv("NOTIFY_SOCKET", listener.name().c_str(), 1);
  StatusQueue queue;
  notify_service_status(queue, "building %s from %s", "C1F5D,2",
                        "/fw/x\nREADY=1\tERRNO=5\r\x7f.mtprops");
  EXPECT_EQ(Datagrams{"STATUS=building C1F5D,2 from /fw/x?READY=1?ERRNO=5??.mtprops"},
            listener.received());

  // Two-, three- and four-byte characters, cut at every place.
  for (const std::string character : {"\xC3\xA9", "\xE2\x82\xAC", "\xF0\x9F\x91\x86"}) {
    for (size_t lead = 0; lead < character.size() + 1; ++lead) {
      SCOPED_TRACE(character.size() * 10 + lead);
      std::string text(lead, 'x');
      while (text.size() < 5000) text += character;
      notify_service_failure(7, "%s", text.c_str());
      const Datagrams got = listener.received();
      ASSERT_EQ(1u, got.size());
      const std::string& notice = got[0];
      EXPECT_LE(notice.size(), 4096u);
      EXPECT_GT(notice.size(), 4000u);
      ASSERT_TRUE(notice.starts_with("STATUS=" + text.substr(0, lead)));
      ASSERT_TRUE(notice.ends_with("\nERRNO=7"));
      const std::string status = notice.substr(7 + lead, notice.size() - 7 - lead - 8);
      EXPECT_EQ(0u, status.size() % character.size());
      EXPECT_EQ(text.substr(lead, status.size()), status);
    }
  }
}

// systemd ignores a status that is not valid UTF-8 as it reads it: each
// byte that is not part of a valid character becomes '?', as a control
// character does, and the characters around it are kept.
TEST_F(ServiceNotify, ShowsEachByteThatIsNotUtf8AsAQuestionMark) {
  NotifyListener listener(dir_.file("notify"));
  setenv("NOTIFY_SOCKET", listener.name().c_str(), 1);
  StatusQueue queue;
  const std::string valid =
      "\xC3\xA9 \xE2\x82\xAC \xF0\x9F\x91\x86 \xC2\x80 \xED\x9F\xBF \xEE\x80\x80 \xEF\xB7\x8F "
      "\xEF\xBF\xBD \xF0\x90\x80\x80 \xF4\x8F\xBF\xBD";
  struct Case {
    const char* name;
    std::string path;
    std::string shown;
  };
  const Case kCases[] = {
      {"lone continuation byte", "/fw/\x80x", "/fw/?x"},
      {"continuation bytes after a character", "\xC3\xA9\xA9\xBF.", "\xC3\xA9??."},
      {"overlong, two bytes", "/fw/\xC0\xAF", "/fw/??"},
      {"overlong, two bytes, C1", "\xC1\xBF", "??"},
      {"overlong, three bytes", "\xE0\x80\xAF", "???"},
      {"overlong, four bytes", "\xF0\x8F\xBF\xBF", "????"},
      {"surrogate, first", "\xED\xA0\x80", "???"},
      {"surrogate, last", "\xED\xBF\xBF", "???"},
      {"above U+10FFFF", "\xF4\x90\x80\x80", "????"},
      {"lead byte above F4", "\xF5\x80\x80\x80", "????"},
      {"five-byte form", "\xF8\x88\x80\x80\x80", "?????"},
      {"FE and FF", "\xFE\xFF", "??"},
      {"noncharacter U+FDD0", "\xEF\xB7\x90", "???"},
      {"noncharacter U+FFFE", "\xEF\xBF\xBE", "???"},
      {"noncharacter U+1FFFF", "\xF0\x9F\xBF\xBF", "????"},
      {"noncharacter U+10FFFF", "\xF4\x8F\xBF\xBF", "????"},
      {"truncated at the end", "/fw/\xE2\x82", "/fw/??"},
      {"truncated before a character", "\xF0\x9F\x91x\xC3\xA9", "???x\xC3\xA9"},
      {"truncated before a control character", "\xC3\n", "??"},
      {"valid characters kept, the first and last of each length", valid, valid},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    notify_service_status(queue, "building C1F5D,2 from %s", c.path.c_str());
    EXPECT_EQ(Datagrams{"STATUS=building C1F5D,2 from " + c.shown}, listener.received());
  }
}

}  // namespace
