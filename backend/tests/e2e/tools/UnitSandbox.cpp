// Runs a program under what the service unit's confinement does to a process where systemd
// cannot run it (no systemd as PID 1): the unit's UMask, no new privileges, and a seccomp
// filter of its SystemCallArchitectures=native, SystemCallFilter (the system calls allowed,
// each other failing with SystemCallErrorNumber), RestrictAddressFamilies (socket() of other
// families fails with EAFNOSUPPORT), RestrictNamespaces (no unshare, setns or clone of a new
// namespace; clone3 answers ENOSYS so that the C library falls back to clone, as under
// systemd), LockPersonality and RestrictSUIDSGID (no set-user-id or set-group-id mode).
//
// unit-sandbox <umask, octal> <errno number> <file of allowed system call names>
//              <address families, comma-separated numbers> -- <program> <args...>
// System call names are resolved through the kernel's own list (asm/unistd_64.h).
#include <linux/audit.h>
#include <linux/filter.h>
#include <linux/seccomp.h>
#include <sched.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <vector>

namespace {

std::map<std::string, int> kernelSystemCalls()
{
    std::map<std::string, int> calls;
    std::ifstream in("/usr/include/x86_64-linux-gnu/asm/unistd_64.h");
    for (std::string line; std::getline(in, line);) {
        std::istringstream words(line);
        std::string define, name;
        int number = -1;
        if (words >> define >> name >> number && define == "#define" && name.rfind("__NR_", 0) == 0)
            calls[name.substr(5)] = number;
    }
    return calls;
}

using Program = std::vector<sock_filter>;

void add(Program& p, unsigned short code, unsigned k, unsigned char jt = 0, unsigned char jf = 0)
{
    p.push_back(sock_filter{code, jt, jf, k});
}

constexpr unsigned kNr = offsetof(seccomp_data, nr);
constexpr unsigned kArg0 = offsetof(seccomp_data, args[0]);
constexpr unsigned kArg1 = offsetof(seccomp_data, args[1]);
constexpr unsigned kArg2 = offsetof(seccomp_data, args[2]);
constexpr unsigned kArch = offsetof(seccomp_data, arch);

unsigned errnoAction(int error)
{
    return SECCOMP_RET_ERRNO | (static_cast<unsigned>(error) & SECCOMP_RET_DATA);
}

// if (nr == call) { load argument; if (argument & mask) return refuse; } -- the rest falls through.
void refuseFlags(Program& p, int call, unsigned argument, unsigned mask, unsigned refuse)
{
    add(p, BPF_LD | BPF_W | BPF_ABS, kNr);
    add(p, BPF_JMP | BPF_JEQ | BPF_K, static_cast<unsigned>(call), 0, 3);
    add(p, BPF_LD | BPF_W | BPF_ABS, argument);
    add(p, BPF_JMP | BPF_JSET | BPF_K, mask, 0, 1);
    add(p, BPF_RET | BPF_K, refuse);
}

} // namespace

int main(int argc, char** argv)
{
    int dash = 1;
    while (dash < argc && std::strcmp(argv[dash], "--") != 0)
        ++dash;
    if (dash != 5 || dash + 1 >= argc) {
        std::fprintf(stderr, "usage: unit-sandbox <umask> <errno> <syscall file> <families> -- <program> ...\n");
        return 2;
    }
    const mode_t mask = static_cast<mode_t>(std::strtoul(argv[1], nullptr, 8));
    const int error = std::atoi(argv[2]);
    const std::map<std::string, int> kernel = kernelSystemCalls();
    std::set<int> allowed;
    std::ifstream names(argv[3]);
    for (std::string name; names >> name;)
        if (const auto it = kernel.find(name); it != kernel.end())
            allowed.insert(it->second);
    std::set<unsigned> families;
    std::istringstream familyList(argv[4]);
    for (std::string family; std::getline(familyList, family, ',');)
        families.insert(static_cast<unsigned>(std::stoul(family)));
    if (kernel.empty() || allowed.empty() || families.empty()) {
        std::fprintf(stderr, "unit-sandbox: no system calls or families to allow\n");
        return 2;
    }

    Program p;
    // Native system calls only.
    add(p, BPF_LD | BPF_W | BPF_ABS, kArch);
    add(p, BPF_JMP | BPF_JEQ | BPF_K, AUDIT_ARCH_X86_64, 1, 0);
    add(p, BPF_RET | BPF_K, SECCOMP_RET_KILL_PROCESS);
    add(p, BPF_LD | BPF_W | BPF_ABS, kNr);
    add(p, BPF_JMP | BPF_JGE | BPF_K, 0x40000000u, 0, 1); // x32 numbers
    add(p, BPF_RET | BPF_K, SECCOMP_RET_KILL_PROCESS);
    // socket(): the listed families only.
    add(p, BPF_JMP | BPF_JEQ | BPF_K, SYS_socket, 0, static_cast<unsigned char>(families.size() + 3));
    add(p, BPF_LD | BPF_W | BPF_ABS, kArg0);
    unsigned char left = static_cast<unsigned char>(families.size());
    for (unsigned family : families)
        add(p, BPF_JMP | BPF_JEQ | BPF_K, family, left--, 0);
    add(p, BPF_RET | BPF_K, errnoAction(EAFNOSUPPORT));
    add(p, BPF_RET | BPF_K, SECCOMP_RET_ALLOW);
    // No namespaces.
    constexpr unsigned kNewNamespaces = CLONE_NEWNS | CLONE_NEWUTS | CLONE_NEWIPC | CLONE_NEWUSER | CLONE_NEWPID
        | CLONE_NEWNET | CLONE_NEWCGROUP;
    refuseFlags(p, SYS_clone, kArg0, kNewNamespaces, errnoAction(EPERM));
    add(p, BPF_LD | BPF_W | BPF_ABS, kNr);
    add(p, BPF_JMP | BPF_JEQ | BPF_K, SYS_clone3, 0, 1);
    add(p, BPF_RET | BPF_K, errnoAction(ENOSYS));
    for (int call : {SYS_unshare, SYS_setns}) {
        add(p, BPF_JMP | BPF_JEQ | BPF_K, static_cast<unsigned>(call), 0, 1);
        add(p, BPF_RET | BPF_K, errnoAction(EPERM));
    }
    // The personality stays: asking for it, or setting the one there is, passes.
    add(p, BPF_JMP | BPF_JEQ | BPF_K, SYS_personality, 0, 5);
    add(p, BPF_LD | BPF_W | BPF_ABS, kArg0);
    add(p, BPF_JMP | BPF_JEQ | BPF_K, 0xffffffffu, 2, 0);
    add(p, BPF_JMP | BPF_JEQ | BPF_K, 0u, 1, 0);
    add(p, BPF_RET | BPF_K, errnoAction(EPERM));
    add(p, BPF_RET | BPF_K, SECCOMP_RET_ALLOW);
    // No set-user-id or set-group-id mode.
    constexpr unsigned kSetId = S_ISUID | S_ISGID;
    refuseFlags(p, SYS_chmod, kArg1, kSetId, errnoAction(EPERM));
    refuseFlags(p, SYS_fchmod, kArg1, kSetId, errnoAction(EPERM));
    refuseFlags(p, SYS_fchmodat, kArg2, kSetId, errnoAction(EPERM));
    // The allowed list; every other call fails with the unit's error number.
    add(p, BPF_LD | BPF_W | BPF_ABS, kNr);
    for (int call : allowed) {
        add(p, BPF_JMP | BPF_JEQ | BPF_K, static_cast<unsigned>(call), 0, 1);
        add(p, BPF_RET | BPF_K, SECCOMP_RET_ALLOW);
    }
    add(p, BPF_RET | BPF_K, errnoAction(error));

    const sock_fprog program{static_cast<unsigned short>(p.size()), p.data()};
    ::umask(mask);
    if (::prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) != 0
        || ::syscall(SYS_seccomp, SECCOMP_SET_MODE_FILTER, SECCOMP_FILTER_FLAG_TSYNC, &program) != 0) {
        std::perror("unit-sandbox: seccomp");
        return 2;
    }
    ::execv(argv[dash + 1], argv + dash + 1);
    std::perror("unit-sandbox: exec");
    return 127;
}
