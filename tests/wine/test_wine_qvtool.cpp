// End-to-end runs of the Windows qvtool.exe under wine against the Linux
// qvsim: qvsim serves a device on a pseudo-terminal, a COM port of a
// private wine prefix is linked to that terminal, and qvtool.exe talks to
// it through the Windows serial port calls. Every family that the Linux
// end-to-end tests download over a terminal is downloaded here with the
// same qvsim and qvtool arguments, and the XML must equal the same golden
// file byte for byte (the log lines may differ, the dives may not; the
// dates of the families dated from the clock pair of the download may be a
// second off, as their Linux tests allow). Plus a memory dump and a memory
// read (the same bytes as the Linux qvtool reads from the same device, also
// through standard output), the UDDF and raw writers (the same document,
// the same file names and bytes as on Linux), a device fault that ends a
// download (the dives before it kept), the interrupt key (Ctrl-C cancels
// cleanly, the dives before it kept, the cache left alone), the serial
// scan, and the fingerprint cache file.
//
// The program runs qvtool.exe as named by QV_WINE_QVTOOL (from the
// environment, else as the build was configured), in the prefix
// QV_WINE_TEST_PREFIX (else one in the build tree), with WINEPATH from
// QV_WINE_DLL_PATH when the DLLs are not beside it.
//
// The tests share one wine prefix with a wine server that stays up between
// runs (cmake/wine-run.sh), so that each run starts in milliseconds; each
// test uses a COM port of its own (numbered after its terminal), so that
// they can run in parallel.
#include "e2e_download.h"
#include "qvtool_run.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <map>
#include <optional>
#include <regex>
#include <string>
#include <vector>

#include <unistd.h>

namespace {

using namespace std::chrono_literals;
using qvtest::count_of;
using qvtest::expect_exit;
using qvtest::file_text;
using qvtest::golden;
using qvtest::ProcessOptions;
using qvtest::ProcessResult;
using qvtest::Qvsim;
using qvtest::TempDir;

// A setting of the run: the environment variable of that name when it is
// set (so that a Windows build can run this program with its own qvtool.exe),
// else the build's value.
std::string setting(const char *name, const char *built)
{
    const char *value = std::getenv(name);
    return value != nullptr && *value != '\0' ? value : built;
}

const std::string &qvtool_exe_path()
{
    static const std::string path = setting("QV_WINE_QVTOOL", QV_TEST_QVTOOL_EXE);
    return path;
}

const std::string &wineprefix()
{
    static const std::string path = setting("QV_WINE_TEST_PREFIX", QV_TEST_WINEPREFIX);
    return path;
}

// The environment of every wine run: the tests' own prefix, and where the
// Windows build's DLLs are.
std::vector<std::string> wine_environment()
{
    std::vector<std::string> env = {"QV_WINEPREFIX=" + wineprefix()};
    const std::string dlls = setting("QV_WINE_DLL_PATH", QV_TEST_WINE_DLL_PATH);
    if (!dlls.empty())
        env.push_back("WINEPATH=" + dlls);
    return env;
}

ProcessOptions wine_options(bool utc = false)
{
    ProcessOptions options;
    options.environment = wine_environment();
    if (utc)
        options.environment.push_back("TZ=UTC");
    options.timeout = 240s;
    return options;
}

std::vector<std::string> exe_args(const std::vector<std::string> &args)
{
    std::vector<std::string> all = {qvtool_exe_path()};
    all.insert(all.end(), args.begin(), args.end());
    return all;
}

// Runs qvtool.exe under wine to its end.
ProcessResult qvtool_exe(const std::vector<std::string> &args, const ProcessOptions &options = wine_options())
{
    return qvtest::run_process(QV_TEST_WINE_RUN, exe_args(args), options);
}

// The Windows name of a Linux path (wine's drive Z: is the root).
std::string winpath(const std::string &path)
{
    return "Z:" + path;
}

// Standard error of a Windows program without its carriage returns.
std::string lines_of(const std::string &err)
{
    std::string text;
    for (char c : err)
        if (c != '\r')
            text += c;
    return text;
}

// A COM port of the tests' wine prefix linked to the simulator's terminal,
// numbered after the terminal (unique while the terminal is open); the link
// goes away with the object.
class ComPort {
public:
    explicit ComPort(const std::string &terminal)
    {
        std::smatch match;
        if (!std::regex_match(terminal, match, std::regex("/dev/pts/([0-9]+)")))
            return;
        const unsigned int number = static_cast<unsigned int>(std::stoul(match[1])) + 10;
        name_ = "COM" + std::to_string(number);
        link_ = wineprefix() + "/dosdevices/com" + std::to_string(number);
        std::error_code ec;
        std::filesystem::remove(link_, ec);
        std::filesystem::create_symlink(terminal, link_, ec);
        if (ec)
            name_.clear();
    }
    ~ComPort()
    {
        if (!link_.empty()) {
            std::error_code ec;
            std::filesystem::remove(link_, ec);
        }
    }
    ComPort(const ComPort &) = delete;
    ComPort &operator=(const ComPort &) = delete;

    // "COMn", or empty when the link could not be made.
    const std::string &name() const { return name_; }

private:
    std::string name_;
    std::string link_;
};

// Makes the prefix (the first start of wine takes seconds; the wrapper
// does it under a lock) and starts wine's own background processes
// (services, device drivers) with no standard streams: they live as long
// as the wine server and would otherwise inherit the pipes of the first
// qvtool.exe run, which would then seem to run until the server ends.
class WinePrefix : public ::testing::Environment {
public:
    void SetUp() override
    {
        ProcessResult result = qvtest::run_process(
            "/bin/sh", {"-c", "exec \"$0\" cmd /c exit </dev/null >/dev/null 2>&1", QV_TEST_WINE_RUN}, wine_options());
        ASSERT_EQ(result.error, "");
        ASSERT_EQ(result.exit_code, 0);
        ASSERT_TRUE(std::filesystem::is_directory(wineprefix() + "/dosdevices"));
    }
};

const ::testing::Environment *const prefix = ::testing::AddGlobalTestEnvironment(new WinePrefix);

// How the dates of a download compare with those of the golden file. The
// families that date their dives from the clock pair of the download (the
// device clock and the host's time taken together) can come out a second
// off, since the simulators' clocks follow the host's; their Linux tests
// allow that second and nothing else, and so does this one.
enum class Dates { exact, within_a_second };

// One family: the qvsim arguments, the qvtool arguments before the output
// and the port (those of the Linux test), the golden file, the cache file's
// family name when the Linux test downloads with a cache (empty: it does
// not), whether the run needs the host clock in UTC, whether the cache is
// read back (not when the device reports no serial number, or reports it
// only with the dives, after the fingerprint has gone out: the cache is
// written but the next download starts from the fingerprint given with -p,
// as the Linux test does), and how the dates compare.
struct GoldenCase {
    const char *name;
    std::vector<std::string> sim;
    std::vector<std::string> tool;
    const char *golden;
    const char *cache_family;
    bool utc;
    bool read_back = true;
    Dates dates = Dates::exact;
};

void PrintTo(const GoldenCase &c, std::ostream *os)
{
    *os << c.name;
}

class WineQvtoolGolden : public ::testing::TestWithParam<GoldenCase> {};

// The XML equals the golden file byte for byte, or, for the families dated
// from the clock pair, except that each date may be a second later or
// earlier. (Not EXPECT_EQ on the files: a whole dive file in a failure
// message says less than the first lines of standard error.)
void expect_golden(const std::string &xml, const GoldenCase &c, const std::string &err)
{
    const std::string expected = golden(c.golden);
    if (c.dates == Dates::exact) {
        EXPECT_TRUE(xml == expected) << err.substr(0, 4000);
        return;
    }
    SCOPED_TRACE(err.substr(0, 4000));
    qvtest::expect_golden_within_a_second(xml, c.golden);
}

// The download writes the golden XML byte for byte; with a cache, the
// cache file holds the newest dive's fingerprint and the next download
// fetches nothing new.
TEST_P(WineQvtoolGolden, DownloadMatchesTheLinuxGoldenFile)
{
    const GoldenCase &c = GetParam();
    TempDir dir;
    Qvsim sim;
    ASSERT_TRUE(sim.start(c.sim));
    ComPort port(sim.path());
    ASSERT_FALSE(port.name().empty()) << sim.path();

    std::vector<std::string> args = c.tool;
    const std::string cache = dir.file("cache");
    const bool cached = *c.cache_family != '\0';
    if (cached) {
        std::filesystem::create_directory(cache);
        args.insert(args.end(), {"-c", winpath(cache)});
    }
    args.insert(args.end(), {"-o", winpath(dir.file("dives.xml")), port.name()});
    ProcessResult result = qvtool_exe(args, wine_options(c.utc));
    expect_exit(result, 0, qvtest::join(args));
    // A simulated fault (-f) is reported, then retried; without one there
    // is nothing to report.
    if (std::find(c.sim.begin(), c.sim.end(), "-f") == c.sim.end()) {
        EXPECT_EQ(result.err.find("ERROR"), std::string::npos) << result.err.substr(0, 4000);
    }
    expect_golden(file_text(dir.file("dives.xml")), c, result.err);

    if (cached) {
        // One file, named after the family and the serial, holding the
        // newest dive's fingerprint, which the XML shows first.
        std::vector<std::filesystem::path> files;
        for (const auto &entry : std::filesystem::directory_iterator(cache))
            files.push_back(entry.path());
        ASSERT_EQ(files.size(), 1u) << "one cache file, no temporary file left behind";
        const std::string name = files[0].filename().string();
        EXPECT_TRUE(std::regex_match(name, std::regex(std::string(c.cache_family) + "-[0-9A-F]{8}\\.bin"))) << name;
        std::smatch first;
        const std::string xml = file_text(dir.file("dives.xml"));
        ASSERT_TRUE(std::regex_search(xml, first, std::regex("<fingerprint>([0-9A-F]*)</fingerprint>")));
        const std::string content = file_text(files[0].string());
        EXPECT_EQ(qvtest::hex(qvtest::Bytes(content.begin(), content.end())), first[1].str());

        std::vector<std::string> again = c.tool;
        if (c.read_back)
            again.insert(again.end(), {"-c", winpath(cache)});
        else
            again.insert(again.end(), {"-p", first[1].str()});
        again.insert(again.end(), {"-o", winpath(dir.file("none.xml")), port.name()});
        result = qvtool_exe(again, wine_options(c.utc));
        expect_exit(result, 0, qvtest::join(again));
        EXPECT_EQ(count_of(result.err, "Dive: number="), 0u) << result.err.substr(0, 4000);
        EXPECT_EQ(file_text(dir.file("none.xml")), "<device>\n</device>\n");
    }

    const ProcessResult stopped = sim.stop();
    EXPECT_EQ(stopped.exit_code, 0) << stopped.err;
}

std::string case_name(const ::testing::TestParamInfo<GoldenCase> &info)
{
    return info.param.name;
}

// Every family the Linux end-to-end tests download over a terminal, with
// their arguments, environment, simulated faults and golden files. The
// Vyper cable protocol (about 700 ms an exchange) and the Mares Darwin (a
// pause before each of its 512 reads) take as long here as on Linux: over
// ten seconds a Vyper download, half a minute the Darwin; the shards of the
// Windows test set run them side by side with the rest.
INSTANTIATE_TEST_SUITE_P(
    Families, WineQvtoolGolden,
    ::testing::Values(
        GoldenCase{"HwOstc3", {"-d", "Heinrichs Weikamp OSTC 3"}, {"-d", "Heinrichs Weikamp OSTC 3", "download"},
                   "hw_ostc3.xml", "ostc3", false},
        GoldenCase{"HwOstc4", {"-d", "Heinrichs Weikamp OSTC 4"}, {"-d", "Heinrichs Weikamp OSTC 4", "download"},
                   "hw_ostc4.xml", "", false},
        GoldenCase{"HwOstcMk2", {"-d", "Heinrichs Weikamp OSTC Mk2"},
                   {"-d", "Heinrichs Weikamp OSTC Mk2", "download"}, "hw_ostc.xml", "", false},
        GoldenCase{"CressiEdy", {"-d", "Cressi Edy"}, {"-d", "Cressi Edy", "download"}, "cressi_edy.xml", "edy",
                   false},
        GoldenCase{"CressiLeonardo", {"-d", "Cressi Leonardo"}, {"-d", "Cressi Leonardo", "download"},
                   "cressi_leonardo.xml", "leonardo", false},
        GoldenCase{"ZeagleN2ition3", {"-d", "Zeagle N2iTiON3"}, {"-d", "Zeagle N2iTiON3", "download"},
                   "zeagle_n2ition3.xml", "n2ition3", false},
        GoldenCase{"CitizenAqualand", {"-d", "Citizen Hyper Aqualand"}, {"-d", "Citizen Hyper Aqualand", "download"},
                   "citizen_aqualand.xml", "aqualand", true, false},
        GoldenCase{"CochranCommander2", {"-d", "Cochran Commander II"}, {"-d", "Cochran Commander II", "download"},
                   "cochran_commander2.xml", "cochran", true},
        GoldenCase{"CochranEmc16", {"-d", "Cochran EMC-16"}, {"-d", "Cochran EMC-16", "download"},
                   "cochran_emc16.xml", "", true},
        GoldenCase{"CochranCommanderTm", {"-d", "Cochran Commander TM"}, {"-d", "Cochran Commander TM", "download"},
                   "cochran_commander_tm.xml", "", true},
        GoldenCase{"DiveRiteNitekQ", {"-d", "Dive Rite NiTek Q"}, {"-d", "Dive Rite NiTek Q", "download"},
                   "diverite_nitekq.xml", "nitekq", true},
        GoldenCase{"DiveSystemIdive", {"-d", "DiveSystem iDive Tech"}, {"-d", "DiveSystem iDive Tech", "download"},
                   "divesystem_idive.xml", "", true},
        GoldenCase{"RatioIx3m2", {"-d", "Ratio iX3M 2 GPS Pro"}, {"-d", "Ratio iX3M 2 GPS Pro", "download"},
                   "divesystem_ix3m2.xml", "idive", false},
        GoldenCase{"RatioIx3m", {"-d", "Ratio iX3M GPS Easy", "-f", "busy:command=0x79,n=2"},
                   {"-d", "Ratio iX3M GPS Easy", "download"}, "divesystem_ix3m.xml", "", true},
        GoldenCase{"LiquivisionLynx", {"-d", "Liquivision Lynx"}, {"-d", "Liquivision Lynx", "download"},
                   "liquivision_lynx.xml", "lynx", false},
        GoldenCase{"LiquivisionXen", {"-d", "Liquivision Xen"}, {"-d", "Liquivision Xen", "download"},
                   "liquivision_xen.xml", "", false},
        GoldenCase{"MaresIconHd", {"-d", "Mares Icon HD", "-f", "trailer:n=2"}, {"-d", "Mares Icon HD", "download"},
                   "mares_iconhd.xml", "iconhd", false},
        GoldenCase{"MaresGenius", {"-d", "Mares Genius"}, {"-d", "Mares Genius", "download"}, "mares_genius.xml", "",
                   false},
        GoldenCase{"MaresNemo", {"-d", "Mares Nemo", "-f", "second:n=7"}, {"-d", "Mares Nemo", "download"},
                   "mares_nemo.xml", "", false},
        GoldenCase{"MaresPuck", {"-d", "Mares Puck", "-f", "checksum:n=3"}, {"-d", "Mares Puck", "download"},
                   "mares_puck.xml", "", false},
        GoldenCase{"MaresDarwin", {"-d", "Mares Darwin"}, {"-d", "Mares Darwin", "download"}, "mares_darwin.xml",
                   "", false},
        GoldenCase{"McLeanExtreme", {"-d", "McLean Extreme"}, {"-d", "McLean Extreme", "download"},
                   "mclean_extreme.xml", "extreme", false},
        GoldenCase{"OceanicAtom2", {"-d", "Oceanic Atom 2.0"}, {"-d", "Oceanic Atom 2.0", "download"},
                   "oceanic_atom2.xml", "atom2", false},
        GoldenCase{"SherwoodSage", {"-d", "Sherwood Sage"}, {"-d", "Sherwood Sage", "download"}, "oceanic_sage.xml",
                   "atom2", false},
        GoldenCase{"OceanicVtPro", {"-d", "Oceanic VT Pro"}, {"-d", "Oceanic VT Pro", "download"},
                   "oceanic_vtpro.xml", "vtpro", false},
        GoldenCase{"OceanicVeo250", {"-d", "Oceanic Veo 250"}, {"-d", "Oceanic Veo 250", "download"},
                   "oceanic_veo250.xml", "veo250", false},
        GoldenCase{"ReefnetSensus", {"-d", "Reefnet Sensus"}, {"-d", "Reefnet Sensus", "download"},
                   "reefnet_sensus.xml", "sensus", true, true, Dates::within_a_second},
        GoldenCase{"ReefnetSensusPro", {"-d", "Reefnet Sensus Pro"}, {"-d", "Reefnet Sensus Pro", "download"},
                   "reefnet_sensuspro.xml", "sensuspro", true, true, Dates::within_a_second},
        GoldenCase{"ReefnetSensusUltra", {"-d", "Reefnet Sensus Ultra"}, {"-d", "Reefnet Sensus Ultra", "download"},
                   "reefnet_sensusultra.xml", "sensusultra", true, true, Dates::within_a_second},
        GoldenCase{"SeacScreen", {"-d", "Seac Screen"}, {"-d", "Seac Screen", "download"}, "seac_screen.xml",
                   "screen", false},
        GoldenCase{"ShearwaterPredator", {"-d", "Shearwater Predator"}, {"-d", "Shearwater Predator", "download"},
                   "shearwater_predator.xml", "predator", false},
        GoldenCase{"ShearwaterPerdix", {"-d", "Shearwater Perdix"}, {"-d", "Shearwater Perdix", "download"},
                   "shearwater_perdix.xml", "petrel", false},
        GoldenCase{"SporasubSp2", {"-d", "Sporasub SP2"}, {"-d", "Sporasub SP2", "download"}, "sporasub_sp2.xml",
                   "sp2", false},
        GoldenCase{"SuuntoD9", {"-d", "Suunto D9"}, {"-d", "Suunto D9", "download"}, "suunto_d9.xml", "d9", false},
        GoldenCase{"SuuntoVyperMetric", {"-d", "Suunto Vyper"}, {"-d", "Suunto Vyper", "download"},
                   "vyper_metric.xml", "vyper", false},
        GoldenCase{"SuuntoVyperImperial", {"-d", "Suunto Vyper"}, {"-d", "Suunto Vyper", "download", "-u", "imperial"},
                   "vyper_imperial.xml", "", false},
        GoldenCase{"SuuntoVyper2", {"-d", "Suunto Vyper 2"}, {"-d", "Suunto Vyper 2", "download"},
                   "suunto_vyper2.xml", "vyper2", false},
        GoldenCase{"SuuntoSolution", {"-d", "Suunto Solution"}, {"-d", "Suunto Solution", "download"},
                   "suunto_solution.xml", "", false},
        GoldenCase{"SuuntoEon", {"-d", "Suunto Eon"}, {"-d", "Suunto Eon", "download"}, "suunto_eon.xml", "", false},
        GoldenCase{"TecdivingDiveComputerEu", {"-d", "Tecdiving DiveComputer.eu"},
                   {"-d", "Tecdiving DiveComputer.eu", "download"}, "tecdiving_divecomputereu.xml",
                   "divecomputereu", false},
        GoldenCase{"ScubaproMeridian", {"-d", "Scubapro Meridian"}, {"-d", "Scubapro Meridian", "download"},
                   "uwatec_meridian.xml", "smart", false},
        GoldenCase{"UwatecAladin", {"-d", "Uwatec Aladin Air Z Nitrox"},
                   {"-d", "Uwatec Aladin Air Z Nitrox", "download"}, "uwatec_aladin.xml", "aladin", true, true,
                   Dates::within_a_second},
        GoldenCase{"UwatecMemomouse", {"-d", "Uwatec Memomouse", "--model", "0xA4"},
                   {"-d", "Uwatec Memomouse", "download"}, "uwatec_memomouse.xml", "memomouse", true, false,
                   Dates::within_a_second}),
    case_name);

// The Linux qvtool's run of the same command against the same simulator,
// for the commands whose result has no golden file.
ProcessResult linux_run(const std::vector<std::string> &args)
{
    return qvtest::qvtool(args);
}

// dump and read write the same bytes as the Linux qvtool, to a file and to
// standard output (in binary mode: no byte may change on its way).
TEST(WineQvtool, DumpAndReadMatchTheLinuxResults)
{
    TempDir dir;
    Qvsim sim;
    const char model[] = "Suunto D9";
    ASSERT_TRUE(sim.start({"-d", model}));
    ComPort port(sim.path());
    ASSERT_FALSE(port.name().empty()) << sim.path();

    struct Command {
        std::vector<std::string> options;
    };
    for (const Command &command : {Command{{"dump"}}, Command{{"read", "-a", "0", "-c", "0x800"}}}) {
        std::vector<std::string> linux_args = {"-d", model};
        linux_args.insert(linux_args.end(), command.options.begin(), command.options.end());
        std::vector<std::string> windows_args = linux_args;
        linux_args.insert(linux_args.end(), {"-o", dir.file("linux.bin"), sim.path()});
        const ProcessResult reference = linux_run(linux_args);
        expect_exit(reference, 0, qvtest::join(linux_args));
        const std::string expected = file_text(dir.file("linux.bin"));
        ASSERT_GT(expected.size(), 0u);

        std::vector<std::string> to_file = windows_args;
        to_file.insert(to_file.end(), {"-o", winpath(dir.file("windows.bin")), port.name()});
        ProcessResult result = qvtool_exe(to_file);
        expect_exit(result, 0, qvtest::join(to_file));
        EXPECT_TRUE(file_text(dir.file("windows.bin")) == expected) << qvtest::join(to_file);

        std::vector<std::string> to_stdout = windows_args;
        to_stdout.push_back(port.name());
        result = qvtool_exe(to_stdout);
        expect_exit(result, 0, qvtest::join(to_stdout));
        EXPECT_EQ(result.out.size(), expected.size()) << qvtest::join(to_stdout);
        EXPECT_TRUE(result.out == expected) << qvtest::join(to_stdout);
    }
    const ProcessResult stopped = sim.stop();
    EXPECT_EQ(stopped.exit_code, 0) << stopped.err;
}

// The names and contents of the files in a directory.
std::map<std::string, std::string> files_of(const std::string &dir)
{
    std::map<std::string, std::string> files;
    for (const auto &entry : std::filesystem::directory_iterator(dir))
        files[entry.path().filename().string()] = file_text(entry.path().string());
    return files;
}

// A UDDF document without its generator block.
std::string without_generator(std::string uddf)
{
    const size_t begin = uddf.find("<generator>\n");
    const size_t end = uddf.find("</generator>\n");
    if (begin != std::string::npos && end != std::string::npos && end > begin)
        uddf.erase(begin, end + 13 - begin);
    return uddf;
}

// The UDDF writer (which rewrites the end of its document after every dive:
// the file positioned and cut on Windows) and the raw writer (a file per
// dive, named from the template) write what the Linux qvtool writes for the
// same device; only the UDDF generator block (the tool's version and the
// time of the export) may differ.
TEST(WineQvtool, UddfAndRawOutputsMatchTheLinuxOnes)
{
    TempDir dir;
    Qvsim sim;
    const char model[] = "Heinrichs Weikamp OSTC 3";
    ASSERT_TRUE(sim.start({"-d", model}));
    ComPort port(sim.path());
    ASSERT_FALSE(port.name().empty()) << sim.path();
    std::filesystem::create_directory(dir.file("linux"));
    std::filesystem::create_directory(dir.file("windows"));
    const std::string raw_template = "/dive-%n-%f-%t.bin";

    ProcessResult result = linux_run({"-d", model, "download", "-f", "uddf", "-o", dir.file("linux.uddf"), sim.path()});
    expect_exit(result, 0, "Linux UDDF");
    result = linux_run({"-d", model, "download", "-f", "raw", "-o", dir.file("linux") + raw_template, sim.path()});
    expect_exit(result, 0, "Linux raw");
    result = qvtool_exe({"-d", model, "download", "-f", "uddf", "-o", winpath(dir.file("windows.uddf")), port.name()});
    expect_exit(result, 0, "Windows UDDF");
    result = qvtool_exe(
        {"-d", model, "download", "-f", "raw", "-o", winpath(dir.file("windows") + raw_template), port.name()});
    expect_exit(result, 0, "Windows raw");

    const std::string linux_uddf = without_generator(file_text(dir.file("linux.uddf")));
    const std::string windows_uddf = without_generator(file_text(dir.file("windows.uddf")));
    EXPECT_NE(linux_uddf.find("</uddf>"), std::string::npos);
    EXPECT_TRUE(windows_uddf == linux_uddf) << windows_uddf.size() << " vs " << linux_uddf.size() << " bytes";

    const std::map<std::string, std::string> linux_raw = files_of(dir.file("linux"));
    const std::map<std::string, std::string> windows_raw = files_of(dir.file("windows"));
    EXPECT_EQ(linux_raw.size(), 4u);
    ASSERT_EQ(windows_raw.size(), linux_raw.size());
    for (auto l = linux_raw.begin(), w = windows_raw.begin(); l != linux_raw.end(); ++l, ++w) {
        EXPECT_EQ(w->first, l->first);
        EXPECT_TRUE(w->second == l->second) << l->first;
    }
}

// The dives of the golden file up to the count, as the XML of a download
// that stopped after them.
std::string golden_first_dives(const std::string &name, size_t dives)
{
    const std::string xml = golden(name);
    size_t end = 0;
    for (size_t i = 0; i < dives; ++i) {
        end = xml.find("</dive>\n", end);
        if (end == std::string::npos)
            return "<fewer dives in " + name + ">";
        end += 8;
    }
    return xml.substr(0, end) + "</device>\n";
}

// A device fault in the second dive ends the download with the fault's
// report; the first dive stays in the finished XML.
TEST(WineQvtool, DeviceFaultKeepsTheDivesBeforeIt)
{
    TempDir dir;
    Qvsim sim;
    const char model[] = "Heinrichs Weikamp OSTC 3";
    ASSERT_TRUE(sim.start({"-d", model, "-f", "header-mismatch:dive=2"}));
    ComPort port(sim.path());
    ASSERT_FALSE(port.name().empty()) << sim.path();

    ProcessResult result = qvtool_exe({"-d", model, "download", "-o", winpath(dir.file("dives.xml")), port.name()});
    expect_exit(result, 1);
    const std::string err = lines_of(result.err);
    EXPECT_NE(err.find("Unexpected profile header."), std::string::npos) << err.substr(0, 4000);
    EXPECT_EQ(count_of(err, "Dive: number="), 1u);
    EXPECT_TRUE(file_text(dir.file("dives.xml")) == golden_first_dives("hw_ostc3.xml", 1));
}

// Ctrl-C (the interrupt wine hands to the console control handler) while
// the device stalls in the second dive: the download ends as cancelled,
// the first dive stays in the finished XML, and the cache is not written.
TEST(WineQvtool, InterruptCancelsCleanlyAndKeepsTheDivesBeforeIt)
{
    TempDir dir;
    Qvsim sim;
    const char model[] = "Heinrichs Weikamp OSTC 3";
    ASSERT_TRUE(sim.start({"-d", model, "-f", "stall:dive=2"}));
    ComPort port(sim.path());
    ASSERT_FALSE(port.name().empty()) << sim.path();
    const std::string cache = dir.file("cache");
    std::filesystem::create_directory(cache);

    qvtest::Process tool;
    ProcessOptions options = wine_options();
    ASSERT_TRUE(tool.start(QV_TEST_WINE_RUN,
                           exe_args({"-d", model, "download", "-c", winpath(cache), "-o",
                                     winpath(dir.file("dives.xml")), port.name()}),
                           options))
        << tool.error();
    // The first dive is in and the request for the second went out (the
    // device stops halfway through its answer).
    bool first = false;
    bool requested = false;
    while (!requested) {
        const std::optional<std::string> line = tool.read_line(qvtest::Stream::err, 60s);
        ASSERT_TRUE(line.has_value()) << tool.output(qvtest::Stream::err).substr(0, 4000);
        if (line->rfind("Dive: number=1,", 0) == 0)
            first = true;
        else if (first && line->rfind("Event: progress", 0) == 0)
            requested = true;
    }
    const auto sent = std::chrono::steady_clock::now();
    ASSERT_TRUE(tool.signal(SIGINT));
    const ProcessResult ended = tool.wait(30s);
    // The cancellation is polled while the read waits: the interrupt ends
    // the download long before the read's own time-out.
    EXPECT_LT(std::chrono::steady_clock::now() - sent, 5s);
    expect_exit(ended, 1);
    const std::string err = qvtest::without_line_numbers(lines_of(ended.err));
    const std::string end =
        "ERROR: Error downloading the dives. [in examples/qvtool_download.cpp:N (download)]\nERROR: Cancelled\n";
    ASSERT_GE(err.size(), end.size()) << err;
    EXPECT_EQ(err.substr(err.size() - end.size()), end) << err.substr(0, 4000);
    EXPECT_TRUE(file_text(dir.file("dives.xml")) == golden_first_dives("hw_ostc3.xml", 1));
    EXPECT_TRUE(std::filesystem::is_empty(cache));
}

// scan -t serial lists the serial ports the prefix knows (the system's
// serial port is there as COM1) and nothing else.
TEST(WineQvtool, ScanListsTheSerialPortsOfThePrefix)
{
    ProcessResult result = qvtool_exe({"scan", "-t", "serial"});
    expect_exit(result, 0);
    const std::string out = lines_of(result.out);
    EXPECT_TRUE(std::regex_match(out, std::regex("(COM[0-9]+\n)*"))) << out;
    if (std::filesystem::exists("/dev/ttyS0")) {
        EXPECT_NE(out.find("COM1\n"), std::string::npos) << out;
    }
    EXPECT_EQ(result.err.find("ERROR"), std::string::npos) << result.err;
}

} // namespace
