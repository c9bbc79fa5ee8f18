// The infrared transport: its behaviour on this machine's kernel (which has
// no IrDA sockets since Linux 4.17), the connection address, and the
// discovery run against scripted answers of the kernel's discovery log.
#include <libquivelmarine/context.h>
#include <libquivelmarine/descriptor.h>
#include <libquivelmarine/iostream.h>
#include <libquivelmarine/irda.h>
#include <libquivelmarine/iterator.h>

#include "io/platform/irda_linux.h"

#include "find_descriptor.h"
#include "log_capture.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>
#include <vector>

namespace {

using qvtest::find_descriptor;
using qvtest::Logged;
namespace kernel = qv_irda_kernel;

// Formats an errno the way the expected error log lines are written: the strerror text, then the
// number in parentheses.
std::string syserror_text(int errcode)
{
    return std::string(std::strerror(errcode)) + " (" + std::to_string(errcode) + ")";
}

// Each test runs with a context that logs at INFO level, so the open and discovery info lines are
// captured in logged along with the errors.
class IrdaTest : public qvtest::LoggedContextTest {
protected:
    IrdaTest() : LoggedContextTest(QV_LOGLEVEL_INFO) {}

    // Returns the first captured entry whose level and whole message both match exactly, or
    // nullptr. Callers must pass the fully formatted text, not a prefix.
    const Logged *find_logged(qv_loglevel_t level, const std::string &message) const
    {
        for (const auto &entry : logged)
            if (entry.level == level && entry.message == message)
                return &entry;
        return nullptr;
    }

    // Counts only the entries at exactly this level. Entries at other levels are not included.
    size_t count_logged(qv_loglevel_t level) const
    {
        size_t n = 0;
        for (const auto &entry : logged)
            n += entry.level == level;
        return n;
    }

};

// Whether this kernel still creates IrDA sockets (errno tells why not).
bool kernel_has_irda(int *errcode)
{
    // Creates and at once closes a real socket in the IrDA family. On failure, errno goes into
    // *errcode, so callers can tell a missing family (EAFNOSUPPORT) from other refusals.
    int fd = ::socket(kernel::address_family, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) {
        *errcode = errno;
        return false;
    }
    ::close(fd);
    *errcode = 0;
    return true;
}

// Runs the real discovery without injected calls. The outcome depends on the kernel, so each of
// the three branches accepts one kind of result.
TEST_F(IrdaTest, DiscoveryOnThisKernelEndsCleanly)
{
    int errcode = 0;
    const bool available = kernel_has_irda(&errcode);

    // The output starts at a non-null sentinel, so the test can see that a failed call leaves it
    // untouched rather than writing nullptr into it.
    qv_iterator_t *iterator = reinterpret_cast<qv_iterator_t *>(0x1);
    qv_status_t status = qv_irda_iterator_new(&iterator, context, nullptr);
    // Without the address family, creation fails before any device is listed. The result is
    // UNSUPPORTED and exactly one error line, logged from qv_irda_iterator_new itself.
    if (!available && errcode == EAFNOSUPPORT) {
        EXPECT_EQ(status, QV_STATUS_UNSUPPORTED);
        EXPECT_EQ(iterator, reinterpret_cast<qv_iterator_t *>(0x1));
        const Logged *entry = find_logged(QV_LOGLEVEL_ERROR, syserror_text(EAFNOSUPPORT));
        ASSERT_NE(entry, nullptr);
        EXPECT_EQ(entry->function, "qv_irda_iterator_new");
        EXPECT_EQ(count_logged(QV_LOGLEVEL_ERROR), 1u);
    } else if (status == QV_STATUS_SUCCESS) {
        // A kernel with IrDA: an empty neighbourhood or some devices.
        qv_irda_device_t *device = nullptr;
        // Drains and frees every device. Once drained, the iterator must keep answering DONE
        // rather than restart or fail.
        while (qv_iterator_next(iterator, &device) == QV_STATUS_SUCCESS)
            qv_irda_device_free(device);
        EXPECT_EQ(qv_iterator_next(iterator, &device), QV_STATUS_DONE);
        qv_iterator_free(iterator);
    } else {
        // Any other refusal, such as missing permission, must still be a negative status with at
        // least one logged error.
        EXPECT_LT(status, 0);
        EXPECT_GE(count_logged(QV_LOGLEVEL_ERROR), 1u);
    }
}

// The open path logs its info line before any socket is tried, so the first captured entry is the
// same in every branch.
TEST_F(IrdaTest, OpenOnThisKernelEndsCleanly)
{
    int errcode = 0;
    const bool available = kernel_has_irda(&errcode);

    qv_iostream_t *stream = reinterpret_cast<qv_iostream_t *>(0x1);
    qv_status_t status = qv_irda_open(&stream, context, 0xA1B2C3D4, 1);
    ASSERT_FALSE(logged.empty());
    EXPECT_EQ(logged[0].level, QV_LOGLEVEL_INFO);
    // The address prints as eight lowercase hex digits and the LSAP in decimal. For example,
    // 0xA1B2C3D4 and 1 give "address=a1b2c3d4, lsap=1".
    EXPECT_EQ(logged[0].message, "Open: address=a1b2c3d4, lsap=1");
    EXPECT_EQ(logged[0].function, "qv_irda_open");

    if (!available && errcode == EAFNOSUPPORT) {
        EXPECT_EQ(status, QV_STATUS_UNSUPPORTED);
        EXPECT_EQ(stream, reinterpret_cast<qv_iostream_t *>(0x1));
        const Logged *entry = find_logged(QV_LOGLEVEL_ERROR, syserror_text(EAFNOSUPPORT));
        ASSERT_NE(entry, nullptr);
        // Here the failure is logged by the shared socket helper, so that function's name is
        // recorded, not qv_irda_open.
        EXPECT_EQ(entry->function, "qv_socket_open");
        EXPECT_EQ(count_logged(QV_LOGLEVEL_ERROR), 1u);
    } else if (status == QV_STATUS_SUCCESS) {
        // Someone answers at that address after all.
        EXPECT_EQ(qv_iostream_get_transport(stream), QV_TRANSPORT_IRDA);
        qv_iostream_close(stream);
    } else {
        // No device there: a logged, mapped failure and no stream.
        EXPECT_LT(status, 0);
        EXPECT_EQ(stream, reinterpret_cast<qv_iostream_t *>(0x1));
        EXPECT_GE(count_logged(QV_LOGLEVEL_ERROR), 1u);
    }
}

// Null output pointers are rejected without any log line, while a selector out of range is
// rejected and logged.
TEST_F(IrdaTest, Arguments)
{
    qv_iostream_t *stream = nullptr;
    EXPECT_EQ(qv_irda_open(nullptr, context, 0x1234, 1), QV_STATUS_INVALIDARGS);
    EXPECT_EQ(qv_irda_iterator_new(nullptr, context, nullptr), QV_STATUS_INVALIDARGS);
    EXPECT_TRUE(logged.empty());

    // Selectors above 0x6F cannot be connected to by number.
    EXPECT_EQ(qv_irda_open(&stream, context, 0x1234, 0x70), QV_STATUS_INVALIDARGS);
    EXPECT_EQ(stream, nullptr);
    EXPECT_NE(find_logged(QV_LOGLEVEL_ERROR, "Invalid LSAP selector 112."), nullptr);
}

TEST(IrdaDevice, AccessorsOfAMissingDevice)
{
    EXPECT_EQ(qv_irda_device_get_address(nullptr), 0u);
    EXPECT_EQ(qv_irda_device_get_name(nullptr), nullptr);
    qv_irda_device_free(nullptr);
}

// Each case's address and selector must land unchanged in the built address, including the
// boundary selectors 0 and 0x6F and an address with all but the lowest bit set.
TEST(IrdaAddress, ConnectsToTheLsapByNumber)
{
    const struct {
        unsigned int address, lsap;
    } cases[] = {{0xA1B2C3D4, 1}, {0x00000001, 0x6F}, {0xFFFFFFFE, 0}};
    for (const auto &c : cases) {
        kernel::sockaddr_irda peer = qv_irda_make_address(c.address, c.lsap);
        // The family is checked as a literal number rather than through the header constant, so a
        // wrong constant in the header would show here.
        EXPECT_EQ(peer.sir_family, 23);
        EXPECT_EQ(peer.sir_addr, c.address);
        EXPECT_EQ(peer.sir_lsap_sel, c.lsap);
        // An empty service name: the kernel takes the LSAP as given instead
        // of looking a service up by name.
        const char empty[sizeof peer.sir_name] = {};
        EXPECT_EQ(std::memcmp(peer.sir_name, empty, sizeof empty), 0);
    }
}

// A scripted kernel: each query of the discovery log takes the next answer.
struct Answer {
    int errcode = 0;                                  // the query fails with this errno
    std::vector<kernel::irda_device_info> devices;    // else these entries
    // A value other than -1 lets the header's count disagree with the entries delivered, which the
    // last discovery test relies on.
    int count = -1;                                   // the log's count (-1: the number of entries)
};

// Holds the shared state of one scripted discovery. The fakes take answers in order and record
// what the code under test passed, so tests can check the calls made as well as the results.
struct Script {
    std::vector<Answer> answers;
    // Counts every getsockopt call, including one that fails. It also indexes the next answer to
    // hand out.
    size_t queries = 0;
    int socket_errcode = 0; // socket() fails with this errno
    // This is a real Unix socket, so fake_close performs a genuine close on a valid descriptor.
    int fd = -1;            // the socket handed out
    bool closed = false;
    int domain = 0, type = 0, level = 0, name = 0;
    // The buffer length offered on the last query, recorded before the fake shrinks *length to the
    // bytes used.
    socklen_t offered = 0;
};

// A global, because the fakes are plain function pointers with no context argument. The discovery
// fixture points it at its own state for each test and resets it afterwards.
Script *script = nullptr;

// Records the domain and type even when the scripted answer is a failure, so tests can check both
// in either case.
int fake_socket(int domain, int type, int protocol)
{
    script->domain = domain;
    script->type = type;
    if (script->socket_errcode != 0) {
        errno = script->socket_errcode;
        return -1;
    }
    script->fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    return script->fd;
}

// Each call consumes one answer. Querying past the end of the script counts as a test failure and
// returns EIO.
int fake_getsockopt(int fd, int level, int name, void *value, socklen_t *length)
{
    EXPECT_EQ(fd, script->fd);
    script->level = level;
    script->name = name;
    script->offered = *length;

    if (script->queries >= script->answers.size()) {
        ADD_FAILURE() << "more queries than scripted answers";
        errno = EIO;
        return -1;
    }
    const Answer &answer = script->answers[script->queries++];
    if (answer.errcode != 0) {
        errno = answer.errcode;
        return -1;
    }

    // What the kernel does: the count of the whole log, then as many
    // entries as fit, and the number of bytes used.
    unsigned char *out = static_cast<unsigned char *>(value);
    // With count at -1 the header equals the number of entries, e.g. 3 entries give 3. Otherwise
    // the scripted count is written as given.
    uint32_t count = answer.count >= 0 ? static_cast<uint32_t>(answer.count)
                                       : static_cast<uint32_t>(answer.devices.size());
    std::memcpy(out, &count, sizeof count);
    // Entries follow the header, and copying stops at the first entry that does not fit whole in
    // *length. A longer log is therefore cut to whole entries, as the 20-entry case relies on.
    size_t used = kernel::list_header_size;
    for (const auto &entry : answer.devices) {
        if (used + sizeof entry > *length)
            break;
        std::memcpy(out + used, &entry, sizeof entry);
        used += sizeof entry;
    }
    *length = static_cast<socklen_t>(used);
    return 0;
}

// Checks that the descriptor closed is the one handed out, and marks the closure so tests can see
// the socket released after a success and after a failed query.
int fake_close(int fd)
{
    EXPECT_EQ(fd, script->fd);
    script->closed = true;
    return ::close(fd);
}

// Groups the three fakes in the order the discovery call table expects. Its last member is left 0.
const qv_irda_discovery_t fake_system = {fake_socket, fake_getsockopt, fake_close, 0};

// Builds a log entry with a fixed source address. The name is copied without a terminator, and cut
// to the field's size when longer, as the kernel delivers it.
kernel::irda_device_info entry(uint32_t address, const char *name, uint8_t charset = 0, uint8_t hint0 = 0,
                               uint8_t hint1 = 0)
{
    kernel::irda_device_info info{};
    info.saddr = 0x11111111;
    info.daddr = address;
    // info is zero-initialised, so a shorter name is followed by zero bytes, while a name filling
    // the field has none.
    std::memcpy(info.info, name, std::min(std::strlen(name), sizeof info.info));
    info.charset = charset;
    info.hints[0] = hint0;
    info.hints[1] = hint1;
    return info;
}

struct Found {
    unsigned int address;
    std::string name; // "(none)" for a NULL name
};

// Installs the fixture's own Script as the global for the fakes during each test, so tests set
// answers directly on state.
class IrdaDiscoveryTest : public IrdaTest {
protected:
    void SetUp() override
    {
        IrdaTest::SetUp();
        // The fakes dereference script without checking it, so it must be set before any discovery
        // runs.
        script = &state;
    }
    void TearDown() override
    {
        script = nullptr;
        IrdaTest::TearDown();
    }

    // Runs a discovery; returns its status and collects the devices.
    qv_status_t discover(const qv_descriptor_t *descriptor, std::vector<Found> *found)
    {
        qv_iterator_t *iterator = nullptr;
        // Passes the fake call table, so no real socket is used. If creation fails, the function
        // returns at once and found is left untouched.
        qv_status_t status = qv_irda_iterator_new(&iterator, context, descriptor, &fake_system);
        if (status != QV_STATUS_SUCCESS)
            return status;

        qv_irda_device_t *device = nullptr;
        while (qv_iterator_next(iterator, &device) == QV_STATUS_SUCCESS) {
            const char *name = qv_irda_device_get_name(device);
            // A null name is stored as "(none)", so tests can compare names as strings.
            found->push_back({qv_irda_device_get_address(device), name != nullptr ? name : "(none)"});
            qv_irda_device_free(device);
        }
        EXPECT_EQ(qv_iterator_next(iterator, &device), QV_STATUS_DONE);
        qv_iterator_free(iterator);
        return status;
    }

    Script state;
};

TEST_F(IrdaDiscoveryTest, AsksAgainUntilTheLogHoldsDevices)
{
    // Two EAGAIN answers precede the one with devices. The discovery must keep asking after
    // EAGAIN, which makes three queries in all.
    state.answers = {{EAGAIN, {}, -1}, {EAGAIN, {}, -1}, {0, {entry(0xA1B2C3D4, "Aladin Smart Pro", 0, 0x82, 0x04),
                                                            entry(0x00000042, "UWATEC Galileo", 0xFF)},
                                                         -1}};
    std::vector<Found> found;
    ASSERT_EQ(discover(nullptr, &found), QV_STATUS_SUCCESS);

    EXPECT_EQ(state.queries, 3u);
    EXPECT_EQ(state.domain, 23);
    // The socket type is compared after masking off flag bits, and the close-on-exec flag is
    // checked separately.
    EXPECT_EQ(state.type & 0xF, SOCK_STREAM);
    EXPECT_TRUE(state.type & SOCK_CLOEXEC);
    // The option level and name are pinned as literal numbers, like the family above.
    EXPECT_EQ(state.level, 266);
    EXPECT_EQ(state.name, 1);
    // The offered length must be at least the list buffer size, enough for the header and the
    // entries that fit.
    EXPECT_GE(state.offered, kernel::list_buffer_size);
    EXPECT_TRUE(state.closed);

    ASSERT_EQ(found.size(), 2u);
    EXPECT_EQ(found[0].address, 0xA1B2C3D4u);
    EXPECT_EQ(found[0].name, "Aladin Smart Pro");
    EXPECT_EQ(found[1].address, 0x42u);
    EXPECT_EQ(found[1].name, "UWATEC Galileo");

    // Charset is printed as two hex digits and the two hint bytes as four hex digits in order. For
    // example, 0x82 and 0x04 give "8204".
    EXPECT_NE(find_logged(QV_LOGLEVEL_INFO,
                          "Discover: address=a1b2c3d4, name=Aladin Smart Pro, charset=00, hints=8204"),
              nullptr);
    EXPECT_NE(find_logged(QV_LOGLEVEL_INFO, "Discover: address=00000042, name=UWATEC Galileo, charset=ff, hints=0000"),
              nullptr);
    EXPECT_EQ(count_logged(QV_LOGLEVEL_ERROR), 0u);
}

// Both EAGAIN and a log with no entries count as nothing found. After five queries the discovery
// ends successfully with an empty list and closes the socket.
TEST_F(IrdaDiscoveryTest, NoDeviceWithinFiveQueriesIsAnEmptyList)
{
    const struct {
        const char *what;
        std::vector<Answer> answers;
    } cases[] = {
        {"nothing discovered", std::vector<Answer>(5, Answer{EAGAIN, {}, -1})},
        {"empty logs", {{0, {}, 0}, {EAGAIN, {}, -1}, {0, {}, 0}, {0, {}, 0}, {0, {}, 0}}},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        state = Script{};
        state.answers = c.answers;
        std::vector<Found> found;
        EXPECT_EQ(discover(nullptr, &found), QV_STATUS_SUCCESS);
        EXPECT_EQ(state.queries, 5u);
        EXPECT_TRUE(found.empty());
        EXPECT_TRUE(state.closed);
    }
    EXPECT_EQ(count_logged(QV_LOGLEVEL_ERROR), 0u);
}

// Each errno maps to its own status. A socket failure happens before any query, and a query
// failure still closes the socket. In every case the output is untouched and exactly one error is
// logged.
TEST_F(IrdaDiscoveryTest, FailuresAreLoggedAndMapped)
{
    const struct {
        const char *what;
        int socket_errcode;
        int query_errcode;
        qv_status_t status;
    } cases[] = {
        {"no IrDA in the kernel", EAFNOSUPPORT, 0, QV_STATUS_UNSUPPORTED},
        {"no permission", EPERM, 0, QV_STATUS_NOACCESS},
        {"query refused", 0, ENOPROTOOPT, QV_STATUS_IO},
        {"query without memory", 0, ENOMEM, QV_STATUS_NOMEMORY},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        state = Script{};
        state.socket_errcode = c.socket_errcode;
        // The answer carries a device that must never be returned, since either no query happens
        // or the query fails.
        state.answers = {Answer{c.query_errcode, {entry(1, "never seen")}, -1}};
        // Cleared per case, so the count of error lines covers this case alone.
        logged.clear();

        qv_iterator_t *iterator = reinterpret_cast<qv_iterator_t *>(0x1);
        EXPECT_EQ(qv_irda_iterator_new(&iterator, context, nullptr, &fake_system), c.status);
        EXPECT_EQ(iterator, reinterpret_cast<qv_iterator_t *>(0x1));
        // Zero queries means the socket failed; one query means the query itself failed and was
        // not retried.
        EXPECT_EQ(state.queries, c.socket_errcode != 0 ? 0u : 1u); // a failure is not retried
        EXPECT_EQ(state.closed, c.socket_errcode == 0);
        const int errcode = c.socket_errcode != 0 ? c.socket_errcode : c.query_errcode;
        ASSERT_EQ(count_logged(QV_LOGLEVEL_ERROR), 1u);
        EXPECT_NE(find_logged(QV_LOGLEVEL_ERROR, syserror_text(errcode)), nullptr);
    }
}

// With a descriptor, only devices whose names the library matches to it are returned, in log
// order. Here the phone and the unnamed device are dropped, while every device is still logged.
TEST_F(IrdaDiscoveryTest, DescriptorFilterHidesOtherDevices)
{
    const qv_descriptor_t *smart_pro = find_descriptor("Uwatec", "Smart Pro");
    ASSERT_NE(smart_pro, nullptr);
    ASSERT_TRUE(qv_descriptor_get_transports(smart_pro) & QV_TRANSPORT_IRDA);

    state.answers = {{0,
                      {entry(0x10, "Phone"), entry(0x20, "Aladin Smart Pro"), entry(0x30, "UWATEC Galileo"),
                       entry(0x40, "")},
                      -1}};
    std::vector<Found> found;
    ASSERT_EQ(discover(smart_pro, &found), QV_STATUS_SUCCESS);
    ASSERT_EQ(found.size(), 2u);
    EXPECT_EQ(found[0].address, 0x20u);
    EXPECT_EQ(found[1].address, 0x30u);

    // Every device found is logged, kept or not.
    EXPECT_NE(find_logged(QV_LOGLEVEL_INFO, "Discover: address=00000010, name=Phone, charset=00, hints=0000"),
              nullptr);
}

// The name read back must end where the field ends, even though the entry holds no zero byte after
// it.
TEST_F(IrdaDiscoveryTest, NamesAreCutAndTerminated)
{
    // A name that fills the kernel's whole field comes without terminator.
    state.answers = {{0, {entry(1, "ABCDEFGHIJKLMNOPQRSTUVWXYZ"), entry(2, "")}, -1}};
    std::vector<Found> found;
    ASSERT_EQ(discover(nullptr, &found), QV_STATUS_SUCCESS);
    ASSERT_EQ(found.size(), 2u);
    EXPECT_EQ(found[0].name, "ABCDEFGHIJKLMNOPQRSTU"); // 21 characters
    EXPECT_EQ(found[1].name, "(none)");                // an empty name reads as none
    EXPECT_EQ(found[1].address, 2u);
}

// The entries returned are the fewer of the count in the header and the entries actually
// delivered. For example, 20 counted with room for 16 gives 16, 9 counted with 2 delivered gives
// 2, and 1 counted with 3 delivered gives 1.
TEST_F(IrdaDiscoveryTest, OnlyTheEntriesTheKernelFilledAreRead)
{
    std::vector<kernel::irda_device_info> many;
    for (uint32_t i = 1; i <= 20; ++i)
        many.push_back(entry(i, ("dev" + std::to_string(i)).c_str()));

    const struct {
        const char *what;
        std::vector<kernel::irda_device_info> devices;
        int count;
        size_t expected;
    } cases[] = {
        // A log of 20 devices: the buffer has room for 16.
        {"more devices than room", many, 20, 16},
        // A count larger than the entries delivered.
        {"count beyond the entries", {entry(1, "a"), entry(2, "b")}, 9, 2},
        // Fewer counted than delivered.
        {"count below the entries", {entry(1, "a"), entry(2, "b"), entry(3, "c")}, 1, 1},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        state = Script{};
        state.answers = {{0, c.devices, c.count}};
        std::vector<Found> found;
        ASSERT_EQ(discover(nullptr, &found), QV_STATUS_SUCCESS);
        ASSERT_EQ(found.size(), c.expected);
        // Addresses 1, 2, … in order show that the entries kept are the first ones in the log.
        for (size_t i = 0; i < found.size(); ++i)
            EXPECT_EQ(found[i].address, i + 1);
    }
}

} // namespace
