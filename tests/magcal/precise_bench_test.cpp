/* bench/magcal-precise.sh's `make bench` lines, on a stand-in for
 * magcal-eval whose figures are known: the worst heading RMS is the largest
 * RMS over the seeds, the worst ratio the largest ratio, each with its own
 * seed's reference. */
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <sstream>
#include <string>

#include <gtest/gtest.h>

namespace {

/* Runs the script on BUILD dir (an argument vector, no shell text); its
 * standard output. */
std::string RunBench(const std::string& build)
{
    std::string script = std::string(HW_SOURCE_DIR) + "/bench/magcal-precise.sh";
    int fds[2];
    if (pipe(fds) != 0)
        return "";
    pid_t pid = fork();
    if (pid == 0) {
        dup2(fds[1], 1);
        close(fds[0]);
        close(fds[1]);
        execlp("bash", "bash", script.c_str(), build.c_str(), "lines", (char*)nullptr);
        _exit(127);
    }
    close(fds[1]);
    std::string out;
    char buf[4096];
    ssize_t n;
    while ((n = read(fds[0], buf, sizeof buf)) > 0)
        out.append(buf, (size_t)n);
    close(fds[0]);
    int st = 0;
    waitpid(pid, &st, 0);
    return out;
}

std::string LineStarting(const std::string& out, const std::string& prefix)
{
    std::istringstream in(out);
    for (std::string line; std::getline(in, line);)
        if (line.rfind(prefix, 0) == 0)
            return line;
    return "";
}

TEST(MagcalPreciseBench, WorstRmsAndWorstRatioAreEachTheirOwnSeeds)
{
    char dir[] = "/tmp/magcal-bench-XXXXXX";
    ASSERT_TRUE(mkdtemp(dir));
    const std::string bin = std::string(dir) + "/bin";
    ASSERT_EQ(mkdir(bin.c_str(), 0755), 0);
    /* At noise 1 with -p: seed 3 has the largest RMS (0.9 against 0.6,
     * ratio 1.5), seed 5 the largest ratio (0.5 against 0.25, ratio 2). */
    {
        std::ofstream f(bin + "/magcal-eval");
        f << "#!/bin/bash\n"
             "noise= seed= precise=0\n"
             "while [ $# -gt 0 ]; do case $1 in --noise) noise=$2; shift;; --seed) seed=$2; shift;;"
             " --precise) precise=1;; esac; shift; done\n"
             "rms=0.3 ref=0.3\n"
             "if [ $precise = 1 ] && [ \"$noise\" = 1 ]; then\n"
             "  [ \"$seed\" = 3 ] && rms=0.9 ref=0.6\n"
             "  [ \"$seed\" = 5 ] && rms=0.5 ref=0.25\n"
             "fi\n"
             "[ $precise = 0 ] && rms=2.0\n"
             "echo step_recovery=400\n"
             "echo \"heading_rms_deg=$rms reference_rms_deg=$ref hdst3_at=500\"\n";
    }
    ASSERT_EQ(chmod((bin + "/magcal-eval").c_str(), 0755), 0);
    std::string out = RunBench(dir);
    EXPECT_EQ(LineStarting(out, "magcal_precise.n1.worst_heading_rms:"),
              "magcal_precise.n1.worst_heading_rms: 0.9 deg (0.6 deg reference, ratio 1.50)")
        << out;
    EXPECT_EQ(LineStarting(out, "magcal_precise.n1.worst_ratio_heading_rms:"),
              "magcal_precise.n1.worst_ratio_heading_rms: 0.5 deg (0.25 deg reference, ratio 2.00)")
        << out;
    unlink((bin + "/magcal-eval").c_str());
    rmdir(bin.c_str());
    rmdir(dir);
}

}  // namespace
