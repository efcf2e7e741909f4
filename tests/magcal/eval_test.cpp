/* magcal-eval's contract: options, errors and the closing line. */
#include <stdio.h>
#include <sys/wait.h>
#include <unistd.h>

#include <map>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace {

struct Result {
    int status = -1;
    std::string out;
};

/* Runs build/bin/magcal-eval with an argument vector; stdout collected. */
Result Eval(const std::vector<std::string>& args)
{
    std::string bin = std::string(HW_BIN_DIR) + "/magcal-eval";
    std::vector<char*> argv;
    argv.push_back(const_cast<char*>(bin.c_str()));
    for (const auto& a : args)
        argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    int fds[2];
    Result r;
    if (pipe(fds) != 0)
        return r;
    pid_t pid = fork();
    if (pid == 0) {
        dup2(fds[1], 1);
        close(fds[0]);
        close(fds[1]);
        execv(bin.c_str(), argv.data());
        _exit(127);
    }
    close(fds[1]);
    char buf[4096];
    ssize_t n;
    while ((n = read(fds[0], buf, sizeof(buf))) > 0)
        r.out.append(buf, (size_t)n);
    close(fds[0]);
    int st = 0;
    waitpid(pid, &st, 0);
    r.status = WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
    return r;
}

/* key=value pairs of one line. */
std::map<std::string, std::string> Fields(const std::string& line)
{
    std::map<std::string, std::string> f;
    std::istringstream in(line);
    std::string kv;
    while (in >> kv) {
        size_t eq = kv.find('=');
        if (eq != std::string::npos)
            f[kv.substr(0, eq)] = kv.substr(eq + 1);
    }
    return f;
}

std::string LastLine(const std::string& out)
{
    size_t end = out.find_last_not_of('\n');
    if (end == std::string::npos)
        return "";
    size_t start = out.rfind('\n', end);
    return out.substr(start == std::string::npos ? 0 : start + 1, end - (start == std::string::npos ? 0 : start + 1) + 1);
}

std::string LineStarting(const std::string& out, const std::string& prefix)
{
    std::istringstream in(out);
    std::string line;
    while (std::getline(in, line))
        if (line.rfind(prefix, 0) == 0)
            return line;
    return "";
}

}  // namespace

TEST(MagcalEval, FigureEightCalibratesAndEndsWithTheSummaryLine)
{
    Result r = Eval({"--motion", "figure8", "--offset", "3,0,0", "--softiron", "1.3", "--noise", "1",
                     "--seed", "1"});
    ASSERT_EQ(r.status, 0) << r.out;
    std::string last = LastLine(r.out);
    auto f = Fields(last);
    for (const char* key : {"heading_rms_deg", "heading_max_deg", "reference_rms_deg",
                            "uncalibrated_rms_deg", "hdst3_at", "doe3_at"})
        EXPECT_EQ(f.count(key), 1u) << key << " missing in: " << last;
    EXPECT_EQ(last.rfind("heading_rms_deg=", 0), 0u) << last;
    EXPECT_GT(std::stol(f["hdst3_at"]), 0);
    EXPECT_GT(std::stol(f["doe3_at"]), 0);
    EXPECT_LT(std::stod(f["heading_rms_deg"]), 2.0);
    EXPECT_LT(std::stod(f["reference_rms_deg"]), 0.5);
    EXPECT_GT(std::stod(f["uncalibrated_rms_deg"]), 50.0); /* 3 earth fields uncorrected */
}

TEST(MagcalEval, TurnAboutTheVerticalNeverRaisesTheStatus)
{
    for (const char* off : {"0,0,0", "3,0,0"}) {
        Result r = Eval({"--quiet", "--motion", "turn-z", "--offset", off, "--noise", "1",
                         "--seconds", "60", "--hold", "0"});
        ASSERT_EQ(r.status, 0) << r.out;
        auto fig = Fields(LineStarting(r.out, "figures "));
        EXPECT_EQ(fig["hdst_start"], "0") << off;
        EXPECT_EQ(fig["hdst_motion_peak"], "0") << off;
        EXPECT_EQ(Fields(LastLine(r.out))["hdst3_at"], "-1") << off;
    }
}

TEST(MagcalEval, BadOptionsAreRefused)
{
    const std::vector<std::vector<std::string>> cases = {
        {"--motion", "cartwheel"},
        {"--offset", "1,2"},
        {"--offset", "1,2,x"},
        {"--softiron", "0.5"},
        {"--noise", "-1"},
        {"--seed", "1.5"},
        {"--seconds", "0"},
        {"--bogus"},
        {"--noise"},
        {"--layout", "9"},
        {"--layout", "0"},
        {"--layout", "2.5"},
    };
    for (const auto& c : cases) {
        Result r = Eval(c);
        EXPECT_EQ(r.status, 2) << c[0] << " " << (c.size() > 1 ? c[1] : "");
        EXPECT_EQ(r.out.find("heading_rms_deg="), std::string::npos);
    }
}

/* --check-fits measures HSUC's accepted centres against the true hard iron:
 * on quantised counts without added noise they sit within a few units of
 * it, and the line's numbers come out in the daemon's units (833 = field). */
TEST(MagcalEval, CheckFitsPutsAcceptedCentresNearTheTrueOffset)
{
    Result r = Eval({"--motion", "figure8", "--offset", "1,-0.5,0.5", "--noise", "0", "--no-doep",
                     "--check-fits", "--seconds", "30", "--hold", "0"});
    ASSERT_EQ(r.status, 0) << r.out;
    std::string line = LineStarting(r.out, "distance from the true centre: ");
    ASSERT_FALSE(line.empty()) << r.out;
    double fixed_mean = -1, exact_mean = -1;
    ASSERT_EQ(sscanf(line.c_str(),
                     "distance from the true centre: fixed-point centres mean %lf, largest %*f; "
                     "double-precision fits of the same samples mean %lf",
                     &fixed_mean, &exact_mean),
              2)
        << line;
    EXPECT_GE(fixed_mean, 0.0);
    EXPECT_LT(fixed_mean, 10.0) << line;
    EXPECT_LT(exact_mean, 6.0) << line;
}

/* The batch floor, one double-precision ellipsoid fit of every motion
 * sample, removes soft and hard iron as well as the true distortion does. */
TEST(MagcalEval, BatchFitIsASecondFloorBesideTheReference)
{
    Result r = Eval({"--quiet", "--motion", "figure8", "--offset", "3,-1,2", "--softiron", "1.3",
                     "--noise", "1", "--seed", "1"});
    ASSERT_EQ(r.status, 0) << r.out;
    auto f = Fields(LastLine(r.out));
    ASSERT_EQ(f.count("batch_rms_deg"), 1u) << r.out;
    double batch = std::stod(f["batch_rms_deg"]), ref = std::stod(f["reference_rms_deg"]);
    EXPECT_LT(batch, 1.5 * ref + 0.05) << r.out;
    EXPECT_LT(batch, std::stod(f["heading_rms_deg"])) << r.out;
    EXPECT_GT(std::stod(f["uncalibrated_rms_deg"]), 50.0);
}

/* Every mounting the driver can report: the field comes in the chip's axes,
 * the accelerometer in the device's, and the pipeline gives the device's
 * heading. The reference and the batch fit (distortion removed exactly or by
 * one fit) sit at the noise floor at every layout, where a direction taken
 * in the chip's axes is off by the mounting (90 to 180 degrees); the
 * daemon's own calibration lands within the scatter of its estimators. */
TEST(MagcalEval, EveryLayoutGivesTheDeviceHeading)
{
    for (const char* layout : {"1", "2", "3", "4", "5", "6", "7", "8"}) {
        Result r = Eval({"--quiet", "--motion", "figure8", "--offset", "3,-1,2", "--softiron", "1.3",
                         "--noise", "1", "--seed", "1", "--layout", layout});
        ASSERT_EQ(r.status, 0) << r.out;
        EXPECT_EQ(Fields(LineStarting(r.out, "figures "))["layout"], layout);
        auto f = Fields(LastLine(r.out));
        EXPECT_LT(std::stod(f["reference_rms_deg"]), 0.5) << "layout " << layout << "\n" << r.out;
        EXPECT_LT(std::stod(f["batch_rms_deg"]), 1.0) << "layout " << layout;
        EXPECT_GT(std::stol(f["hdst3_at"]), 0) << "layout " << layout;
        EXPECT_LT(std::stod(f["heading_rms_deg"]), 6.0) << "layout " << layout;
        EXPECT_GT(std::stod(f["uncalibrated_rms_deg"]), 50.0) << "layout " << layout;
    }
}
