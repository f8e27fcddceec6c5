/*
 * The decoding process on Windows.
 *
 * The program opens the source itself (a regular disk file of at most
 * 1.5 GiB, by its wide name), reads its bytes and checks what the header
 * declares.  It then starts its own executable again as the decoding
 * process:
 *
 *  - suspended, and put into a job object before it runs a single
 *    instruction: process memory from the declared size (the file, three
 *    copies of the image and 512 MiB for the decoders), CPU time (a second,
 *    a second per 2 million pixels and a second per 256 MiB of file), one
 *    active process, no access to the desktop, clipboard or system
 *    settings, death on an unhandled exception, and the end of the process
 *    when the job is closed;
 *  - with a restricted token (every privilege but the one to traverse
 *    folders dropped) at low integrity, so it cannot write where the user
 *    can;
 *  - with the mitigation policies that fit: no dynamic code, no child
 *    processes, strict handle checks, no extension points;
 *  - inheriting exactly two handles: a pipe on standard input that brings
 *    the source's bytes, and one on standard output that takes the pixels
 *    back; no console.
 *
 * The decoding mode is reached only through those handles and a marker in
 * the start-up information (the window title, which a console program
 * started without a new console never shows), confirmed by a magic number
 * at the start of the bytes; the command line plays no part, so its rule
 * that extra arguments are ignored holds.
 *
 * Not every system enforces all of this (Wine accepts the job's limits,
 * the token's integrity and the mitigations without enforcing them), so
 * the program also watches the process from a thread of its own: past a
 * wall-clock limit derived from the CPU limit, or past the memory limit in
 * committed memory, the job is ended.
 *
 * The LBM decoder opens its input by name: for it the program writes the
 * checked bytes to a temporary file that it holds open against any other
 * writer.  The file is created delete-on-close, so the system removes it
 * when the last handle goes, however the run ends (Ctrl-C, taskkill /F, a
 * crash); the decoding process reads it only if it holds exactly the bytes
 * it received.  A file marked so opens only with delete sharing, which the
 * C runtime's _wopen does not ask for: the program's own _wopen below, which
 * the library's file functions reach in its place, does.
 */
#define _CRT_RAND_S
#include <allegro.h>
#include <winalleg.h>

#include "decode.hpp"
#include "isolation.hpp"
#include "protocol.hpp"
#include "../platform/windows.hpp"

#include <fcntl.h>
#include <io.h>
#include <psapi.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdarg>
#include <cstring>
#include <new>
#include <string>
#include <vector>

int decoder_signal;

/* The start-up marker, and the number the bytes begin with. */
static const wchar_t DECODER_TITLE[] = L"imgresize decoding process";
static const uint8_t REQUEST_MAGIC[16] = {'i', 'm', 'g', 'r', 'e', 's', 'i', 'z',
                                          'e', ' ', 'd', 'e', 'c', 'o', 'd', 'e'};

/* How the program ends a decoding process that passed a limit. */
static const DWORD ENDED_FOR_MEMORY = 0xC0000017; /* no memory */
static const DWORD ENDED_FOR_TIME = 0xC0000102;   /* timeout */

/* The attributes that the mingw headers may not name. */
#ifndef PROC_THREAD_ATTRIBUTE_CHILD_PROCESS_POLICY
#define PROC_THREAD_ATTRIBUTE_CHILD_PROCESS_POLICY \
    ProcThreadAttributeValue(14, FALSE, TRUE, FALSE)
#endif
#ifndef PROCESS_CREATION_CHILD_PROCESS_RESTRICTED
#define PROCESS_CREATION_CHILD_PROCESS_RESTRICTED 0x01
#endif

/* ======================================================================
 * The program's side
 * ==================================================================== */

struct Decoding {
    HANDLE process = NULL, job = NULL, pixels = NULL;
    HANDLE watchdog = NULL, stop = NULL;
    SIZE_T memory_limit = 0;
    ULONGLONG deadline = 0;      /* GetTickCount64() */
    volatile LONG ended_for = 0; /* the code the watchdog ended it with */
    HANDLE copy = INVALID_HANDLE_VALUE; /* the LBM decoder's file */
    std::wstring copy_path;
};

/* The largest source: the 32-bit program reads the whole file into its
 * address space, and so does the decoding process; a block much larger
 * than this finds no room there beside the program, the libraries and the
 * decoded image (2 GiB never does). */
static const uint64_t MAX_WINDOWS_SOURCE_BYTES = 3ULL << 29; /* 1.5 GiB */

/* Read the source: a regular disk file of at most MAX_WINDOWS_SOURCE_BYTES. */
static bool read_source(const char *path, std::vector<uint8_t> &out)
{
    std::wstring wide = windows_wide(path);
    if (wide.empty())
        return false;
    HANDLE h = CreateFileW(wide.c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, NULL,
                           OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, NULL);
    if (h == INVALID_HANDLE_VALUE)
        return false;
    BY_HANDLE_FILE_INFORMATION info;
    LARGE_INTEGER size;
    bool ok = GetFileType(h) == FILE_TYPE_DISK && GetFileInformationByHandle(h, &info) &&
              !(info.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) && GetFileSizeEx(h, &size) &&
              size.QuadPart >= 0 && (uint64_t)size.QuadPart <= MAX_WINDOWS_SOURCE_BYTES &&
              (uint64_t)size.QuadPart <= SIZE_MAX / 2;
    if (ok) {
        try {
            out.resize((size_t)size.QuadPart);
        } catch (const std::bad_alloc &) {
            ok = false;
        }
    }
    ok = ok && windows_read_all(h, out.data(), out.size());
    char extra;  /* and no more than that: the file did not grow */
    DWORD got = 0;
    ok = ok && ReadFile(h, &extra, 1, &got, NULL) && got == 0;
    CloseHandle(h);
    return ok;
}

/* The job's and the watchdog's limits for a checked source. */
struct Limits {
    SIZE_T memory;
    ULONGLONG cpu_seconds;
};

static Limits limits_for(const Declared &d, size_t file_bytes)
{
    long long rows = d.h < 0 ? -d.h : d.h;
    uint64_t memory = (uint64_t)file_bytes + 3 * (uint64_t)image_bytes(d.w, rows) + (512ULL << 20);
    /* A 32-bit process has at most 4 GiB of address space. */
    const uint64_t most = (uint64_t)SIZE_MAX - 0xffff;
    Limits l;
    l.memory = (SIZE_T)std::min(memory, most);
    /* and a second per 256 MiB of file, which the decoding process reads
     * from its pipe and checks before it decodes */
    l.cpu_seconds = 1 + (uint64_t)(d.w * rows) / 2000000 + (uint64_t)file_bytes / (256u << 20);
    return l;
}

/* The LBM decoder's copy of the checked bytes: a new file in the user's
 * temporary folder, held open for writing and shared only for reading (so
 * nobody else can write, rename or delete it), which the system deletes
 * when the last handle to it is closed. */
static bool write_copy(Decoding *d, const Bytes &bytes)
{
    wchar_t dir[MAX_PATH + 1];
    DWORD n = GetTempPathW(MAX_PATH + 1, dir);
    if (n == 0 || n > MAX_PATH)
        return false;
    for (int attempt = 0; attempt < 100; attempt++) {
        unsigned int r[2];
        if (rand_s(&r[0]) != 0 || rand_s(&r[1]) != 0)
            return false;
        wchar_t name[64];
        swprintf(name, 64, L"imgresize-%08x%08x.lbm", r[0], r[1]);
        d->copy_path = std::wstring(dir) + name;
        d->copy = CreateFileW(d->copy_path.c_str(), GENERIC_WRITE, FILE_SHARE_READ, NULL,
                              CREATE_NEW, FILE_ATTRIBUTE_TEMPORARY | FILE_FLAG_DELETE_ON_CLOSE,
                              NULL);
        if (d->copy != INVALID_HANDLE_VALUE)
            break;
        if (GetLastError() != ERROR_FILE_EXISTS && GetLastError() != ERROR_ALREADY_EXISTS)
            return false;
    }
    return d->copy != INVALID_HANDLE_VALUE && windows_write_all(d->copy, bytes.p, bytes.size());
}

/* The command line of the decoding process: the program's own name only. */
static std::wstring own_command_line(std::wstring &exe)
{
    std::vector<wchar_t> buf(32768);
    DWORD n = GetModuleFileNameW(NULL, buf.data(), (DWORD)buf.size());
    if (n == 0 || n >= buf.size())
        return std::wstring();
    exe.assign(buf.data(), n);
    return L"\"" + exe + L"\"";
}

/* A restricted copy of this process's token at low integrity, or NULL. */
static HANDLE restricted_token(void)
{
    HANDLE own = NULL, restricted = NULL;
    if (!OpenProcessToken(GetCurrentProcess(),
                          TOKEN_DUPLICATE | TOKEN_QUERY | TOKEN_ASSIGN_PRIMARY |
                              TOKEN_ADJUST_DEFAULT,
                          &own))
        return NULL;
    BOOL made = CreateRestrictedToken(own, DISABLE_MAX_PRIVILEGE, 0, NULL, 0, NULL, 0, NULL,
                                      &restricted);
    CloseHandle(own);
    if (!made)
        return NULL;
    SID_IDENTIFIER_AUTHORITY label = SECURITY_MANDATORY_LABEL_AUTHORITY;
    PSID low = NULL;
    bool ok = AllocateAndInitializeSid(&label, 1, SECURITY_MANDATORY_LOW_RID, 0, 0, 0, 0, 0, 0,
                                       0, &low);
    if (ok) {
        TOKEN_MANDATORY_LABEL tml = {};
        tml.Label.Attributes = SE_GROUP_INTEGRITY;
        tml.Label.Sid = low;
        ok = SetTokenInformation(restricted, TokenIntegrityLevel, &tml,
                                 sizeof tml + GetLengthSid(low));
        FreeSid(low);
    }
    if (!ok) {
        CloseHandle(restricted);
        return NULL;
    }
    return restricted;
}

/* A job for one decoding process within the limits. */
static HANDLE limiting_job(const Limits &l)
{
    HANDLE job = CreateJobObjectW(NULL, NULL);
    if (!job)
        return NULL;
    JOBOBJECT_EXTENDED_LIMIT_INFORMATION info = {};
    info.BasicLimitInformation.LimitFlags =
        JOB_OBJECT_LIMIT_PROCESS_MEMORY | JOB_OBJECT_LIMIT_PROCESS_TIME |
        JOB_OBJECT_LIMIT_ACTIVE_PROCESS | JOB_OBJECT_LIMIT_KILL_ON_JOB_CLOSE |
        JOB_OBJECT_LIMIT_DIE_ON_UNHANDLED_EXCEPTION;
    info.BasicLimitInformation.ActiveProcessLimit = 1;
    info.BasicLimitInformation.PerProcessUserTimeLimit.QuadPart =
        (LONGLONG)(l.cpu_seconds * 10000000ULL);
    info.ProcessMemoryLimit = l.memory;
    JOBOBJECT_BASIC_UI_RESTRICTIONS ui = {JOB_OBJECT_UILIMIT_ALL};
    if (!SetInformationJobObject(job, JobObjectExtendedLimitInformation, &info, sizeof info) ||
        !SetInformationJobObject(job, JobObjectBasicUIRestrictions, &ui, sizeof ui)) {
        CloseHandle(job);
        return NULL;
    }
    return job;
}

/* The watchdog: ends the job when the process passes its wall-clock time
 * or commits more memory than its limit, and returns when the process
 * ends or the program no longer needs it. */
static DWORD WINAPI watch(void *arg)
{
    Decoding *d = (Decoding *)arg;
    HANDLE both[2] = {d->process, d->stop};
    while (WaitForMultipleObjects(2, both, FALSE, 20) == WAIT_TIMEOUT) {
        PROCESS_MEMORY_COUNTERS pmc = {};
        pmc.cb = sizeof pmc;
        DWORD code = 0;
        if (GetProcessMemoryInfo(d->process, &pmc, sizeof pmc) &&
            pmc.PagefileUsage > d->memory_limit)
            code = ENDED_FOR_MEMORY;
        else if (GetTickCount64() > d->deadline)
            code = ENDED_FOR_TIME;
        if (code) {
            InterlockedExchange(&d->ended_for, (LONG)code);
            TerminateJobObject(d->job, code);
            TerminateProcess(d->process, code);
            break;
        }
    }
    return 0;
}

static void release(Decoding *d)
{
    if (d->stop) {
        SetEvent(d->stop);
        if (d->watchdog) {
            WaitForSingleObject(d->watchdog, INFINITE);
            CloseHandle(d->watchdog);
        }
        CloseHandle(d->stop);
    }
    if (d->job)
        CloseHandle(d->job);  /* ends whatever is left of the process */
    if (d->process) {
        WaitForSingleObject(d->process, INFINITE);
        CloseHandle(d->process);
    }
    if (d->pixels)
        CloseHandle(d->pixels);
    if (d->copy != INVALID_HANDLE_VALUE)
        CloseHandle(d->copy);  /* and the file is gone */
    delete d;
}

/* Start the decoding process, suspended in its job, with the two pipe ends
 * as its only handles; false if any part of it fails. */
static bool start_process(Decoding *d, HANDLE child_in, HANDLE child_out, const Limits &l)
{
    std::wstring exe, cmd = own_command_line(exe);
    if (cmd.empty())
        return false;

    SIZE_T size = 0;
    InitializeProcThreadAttributeList(NULL, 3, 0, &size);
    std::vector<uint8_t> list_buf(size);
    LPPROC_THREAD_ATTRIBUTE_LIST list = (LPPROC_THREAD_ATTRIBUTE_LIST)list_buf.data();
    if (!InitializeProcThreadAttributeList(list, 3, 0, &size))
        return false;
    HANDLE inherit[2] = {child_in, child_out};
    DWORD64 mitigations = PROCESS_CREATION_MITIGATION_POLICY_STRICT_HANDLE_CHECKS_ALWAYS_ON |
                          PROCESS_CREATION_MITIGATION_POLICY_EXTENSION_POINT_DISABLE_ALWAYS_ON |
                          PROCESS_CREATION_MITIGATION_POLICY_PROHIBIT_DYNAMIC_CODE_ALWAYS_ON;
    DWORD child_policy = PROCESS_CREATION_CHILD_PROCESS_RESTRICTED;
    bool ok = UpdateProcThreadAttribute(list, 0, PROC_THREAD_ATTRIBUTE_HANDLE_LIST, inherit,
                                        sizeof inherit, NULL, NULL);
    /* Systems before Windows 10 know fewer policies; the job's limit of one
     * process and the decoding process's own policies still hold there. */
    if (ok && !UpdateProcThreadAttribute(list, 0, PROC_THREAD_ATTRIBUTE_MITIGATION_POLICY,
                                         &mitigations, sizeof mitigations, NULL, NULL)) {
        mitigations &= ~PROCESS_CREATION_MITIGATION_POLICY_PROHIBIT_DYNAMIC_CODE_ALWAYS_ON;
        UpdateProcThreadAttribute(list, 0, PROC_THREAD_ATTRIBUTE_MITIGATION_POLICY,
                                  &mitigations, sizeof mitigations, NULL, NULL);
    }
    if (ok)
        UpdateProcThreadAttribute(list, 0, PROC_THREAD_ATTRIBUTE_CHILD_PROCESS_POLICY,
                                  &child_policy, sizeof child_policy, NULL, NULL);

    STARTUPINFOEXW si = {};
    si.StartupInfo.cb = sizeof si;
    si.StartupInfo.dwFlags = STARTF_USESTDHANDLES;
    si.StartupInfo.hStdInput = child_in;
    si.StartupInfo.hStdOutput = child_out;
    si.StartupInfo.hStdError = NULL;
    si.StartupInfo.lpTitle = (LPWSTR)DECODER_TITLE;
    si.lpAttributeList = list;
    PROCESS_INFORMATION pi = {};
    HANDLE token = ok ? restricted_token() : NULL;
    std::vector<wchar_t> cmd_buf(cmd.begin(), cmd.end());
    cmd_buf.push_back(L'\0');
    ok = token && CreateProcessAsUserW(token, exe.c_str(), cmd_buf.data(), NULL, NULL, TRUE,
                                       CREATE_SUSPENDED | DETACHED_PROCESS |
                                           EXTENDED_STARTUPINFO_PRESENT |
                                           CREATE_UNICODE_ENVIRONMENT,
                                       NULL, NULL, &si.StartupInfo, &pi);
    if (token)
        CloseHandle(token);
    DeleteProcThreadAttributeList(list);
    if (!ok)
        return false;
    d->process = pi.hProcess;
    d->job = limiting_job(l);
    if (!d->job || !AssignProcessToJobObject(d->job, pi.hProcess)) {
        TerminateProcess(pi.hProcess, ERROR_ACCESS_DENIED);
        CloseHandle(pi.hThread);
        return false;
    }
    d->memory_limit = l.memory;
    /* Generous beside the CPU time: the start of a process and the pipes
     * take time of their own, and other work shares the machine. */
    d->deadline = GetTickCount64() + 1000 * (10 + 4 * l.cpu_seconds);
    d->stop = CreateEventW(NULL, TRUE, FALSE, NULL);
    d->watchdog = d->stop ? CreateThread(NULL, 64 << 10, watch, d, 0, NULL) : NULL;
    if (!d->watchdog || ResumeThread(pi.hThread) == (DWORD)-1) {
        TerminateJobObject(d->job, ERROR_ACCESS_DENIED);
        CloseHandle(pi.hThread);
        return false;
    }
    CloseHandle(pi.hThread);
    return true;
}

/* Send the request: the magic, the source's name, the LBM copy's name,
 * then the size and the bytes. */
static bool send_request(HANDLE h, const char *path, const std::string &copy_name,
                         const std::vector<uint8_t> &bytes)
{
    uint32_t path_len = (uint32_t)strlen(path), copy_len = (uint32_t)copy_name.size();
    uint64_t n = bytes.size();
    return windows_write_all(h, REQUEST_MAGIC, sizeof REQUEST_MAGIC) &&
           windows_write_all(h, &path_len, sizeof path_len) && windows_write_all(h, path, path_len) &&
           windows_write_all(h, &copy_len, sizeof copy_len) &&
           windows_write_all(h, copy_name.data(), copy_len) && windows_write_all(h, &n, sizeof n) &&
           windows_write_all(h, bytes.data(), bytes.size());
}

static std::string utf8_of(const std::wstring &w)
{
    int n = WideCharToMultiByte(CP_UTF8, 0, w.c_str(), (int)w.size(), NULL, 0, NULL, NULL);
    std::string s(n > 0 ? (size_t)n : 0, '\0');
    if (n > 0)
        WideCharToMultiByte(CP_UTF8, 0, w.c_str(), (int)w.size(), &s[0], n, NULL, NULL);
    return s;
}

Decoding *isolation_start(const char *path)
{
    decoder_signal = 0;
    std::vector<uint8_t> file;
    if (!read_source(path, file))
        return NULL;
    /* The size the header declares sets the job's limits; a source the
     * checks refuse needs no process at all. */
    Format format = format_of(path);
    Bytes checked;
    checked.p = file.data();
    checked.n = file.size();
    Declared declared = {0, 0};
    if (format == FMT_NONE || !check_source(format, checked, declared))
        return NULL;
    Limits limits = limits_for(declared, checked.size());

    Decoding *d = new (std::nothrow) Decoding;
    if (!d)
        return NULL;
    std::string copy_name;
    if (format == FMT_LBM) {
        if (!write_copy(d, checked)) {
            release(d);
            return NULL;
        }
        copy_name = utf8_of(d->copy_path);
    }

    /* Two pipes; only the decoding process's ends are inheritable. */
    SECURITY_ATTRIBUTES sa = {sizeof sa, NULL, TRUE};
    HANDLE in_read = NULL, in_write = NULL, out_read = NULL, out_write = NULL;
    bool ok = CreatePipe(&in_read, &in_write, &sa, 1 << 20) &&
              CreatePipe(&out_read, &out_write, &sa, 1 << 20) &&
              SetHandleInformation(in_write, HANDLE_FLAG_INHERIT, 0) &&
              SetHandleInformation(out_read, HANDLE_FLAG_INHERIT, 0);
    fflush(stdout);
    ok = ok && start_process(d, in_read, out_write, limits);
    if (in_read)
        CloseHandle(in_read);
    if (out_write)
        CloseHandle(out_write);
    d->pixels = out_read;
    if (!ok) {
        if (in_write)
            CloseHandle(in_write);
        release(d);
        return NULL;
    }
    /* The decoding process reads the whole request before it sends a
     * byte; if it ends early, the rest is not needed, and the reads then
     * find the end of the stream. */
    send_request(in_write, path, copy_name, file);
    CloseHandle(in_write);
    return d;
}

bool isolation_read(Decoding *d, void *p, size_t n)
{
    return windows_read_all(d->pixels, p, n);
}

bool isolation_finish(Decoding *d)
{
    CloseHandle(d->pixels);  /* a process still writing now fails and stops */
    d->pixels = NULL;
    WaitForSingleObject(d->process, INFINITE);  /* the watchdog still watches */
    DWORD code = 0;
    bool exited = GetExitCodeProcess(d->process, &code) && code != STILL_ACTIVE;
    DWORD ended_for = (DWORD)InterlockedCompareExchange(&d->ended_for, 0, 0);
    if (ended_for)
        decoder_signal = (int)ended_for;
    else
        decoder_signal = exited && code >= 0xC0000000 ? (int)code : 0;
    release(d);
    return exited && !ended_for && code == DECODED;
}

/* ======================================================================
 * The decoding process's side
 * ==================================================================== */

static HANDLE pixels_out = NULL;
static std::string copy_name;

[[noreturn]] void isolation_quit(int code)
{
    TerminateProcess(GetCurrentProcess(), (UINT)code);
    for (;;)
        Sleep(INFINITE);
}

void isolation_send(const void *p, size_t n)
{
    if (!windows_write_all(pixels_out, p, n))
        isolation_quit(REFUSED);
}

std::string isolation_name_for(const Bytes &bytes)
{
    if (copy_name.empty())
        return "";
    std::wstring wide = windows_wide(copy_name);
    HANDLE h = CreateFileW(wide.c_str(), GENERIC_READ,
                           FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, NULL,
                           OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, NULL);
    if (h == INVALID_HANDLE_VALUE)
        return "";
    /* The file must hold the very bytes that were checked, and no more. */
    std::vector<uint8_t> buf(1 << 16);
    size_t at = 0;
    bool same = true;
    for (;;) {
        DWORD got = 0;
        if (!ReadFile(h, buf.data(), (DWORD)buf.size(), &got, NULL)) {
            same = false;
            break;
        }
        if (got == 0)
            break;
        if (got > bytes.size() - at || memcmp(buf.data(), bytes.p + at, got) != 0) {
            same = false;
            break;
        }
        at += got;
    }
    CloseHandle(h);
    return same && at == bytes.size() ? copy_name : "";
}

/* The C runtime's _wopen, with every kind of sharing: the library opens
 * files by name through it, and the LBM copy, marked for deletion, opens
 * only for a caller that shares deletion.  It takes the same flags and
 * gives a C runtime descriptor on the handle.  The headers declare the
 * runtime's as imported from its DLL; this definition takes its place. */
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wattributes"
extern "C" int _wopen(const wchar_t *path, int flags, ...)
{
    int pmode = _S_IREAD | _S_IWRITE;
    if (flags & _O_CREAT) {
        va_list ap;
        va_start(ap, flags);
        pmode = va_arg(ap, int);
        va_end(ap);
    }
    DWORD access = (flags & _O_RDWR)     ? GENERIC_READ | GENERIC_WRITE
                   : (flags & _O_WRONLY) ? GENERIC_WRITE
                                         : GENERIC_READ;
    DWORD how = OPEN_EXISTING;
    if ((flags & (_O_CREAT | _O_EXCL)) == (_O_CREAT | _O_EXCL))
        how = CREATE_NEW;
    else if (flags & _O_CREAT)
        how = flags & _O_TRUNC ? CREATE_ALWAYS : OPEN_ALWAYS;
    else if (flags & _O_TRUNC)
        how = TRUNCATE_EXISTING;
    DWORD attributes = (flags & _O_CREAT) && !(pmode & _S_IWRITE) ? FILE_ATTRIBUTE_READONLY
                                                                  : FILE_ATTRIBUTE_NORMAL;
    HANDLE h = CreateFileW(path, access, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                           NULL, how, attributes, NULL);
    if (h == INVALID_HANDLE_VALUE) {
        switch (GetLastError()) {
        case ERROR_FILE_NOT_FOUND:
        case ERROR_PATH_NOT_FOUND:
            errno = ENOENT;
            break;
        case ERROR_FILE_EXISTS:
        case ERROR_ALREADY_EXISTS:
            errno = EEXIST;
            break;
        case ERROR_ACCESS_DENIED:
        case ERROR_SHARING_VIOLATION:
        case ERROR_LOCK_VIOLATION:
            errno = EACCES;
            break;
        default:
            errno = EINVAL;
        }
        return -1;
    }
    int fd = _open_osfhandle((intptr_t)h, flags & (_O_APPEND | _O_RDONLY | _O_TEXT));
    if (fd < 0)
        CloseHandle(h);
    return fd;
}
#pragma GCC diagnostic pop

/* Code compiled against those headers (the library) calls _wopen through
 * the import's pointer, __imp__wopen: it points here, so the runtime's
 * import, which would bring its own _wopen beside this one, is not linked. */
extern "C" {
extern int (*_imp___wopen)(const wchar_t *, int, ...);
int (*_imp___wopen)(const wchar_t *, int, ...) = _wopen;
}

/* The policies a process can set on itself, where the system offers them
 * (Windows 8 and later); those set at its start are set again harmlessly. */
void isolation_confine(const Declared &, size_t, bool)
{
    typedef BOOL(WINAPI * SetPolicy)(PROCESS_MITIGATION_POLICY, PVOID, SIZE_T);
    SetPolicy set = (SetPolicy)(void *)GetProcAddress(GetModuleHandleW(L"kernel32.dll"),
                                                      "SetProcessMitigationPolicy");
    if (!set)
        return;
    PROCESS_MITIGATION_DYNAMIC_CODE_POLICY code = {};
    code.ProhibitDynamicCode = 1;
    PROCESS_MITIGATION_STRICT_HANDLE_CHECK_POLICY handles = {};
    handles.RaiseExceptionOnInvalidHandleReference = 1;
    handles.HandleExceptionsPermanentlyEnabled = 1;
    if (!set(ProcessDynamicCodePolicy, &code, sizeof code) ||
        !set(ProcessStrictHandleCheckPolicy, &handles, sizeof handles))
        isolation_quit(REFUSED);
}

/* Was this process started as the decoding process?  The marker in its
 * start-up information, with pipes as its standard input and output. */
static bool started_to_decode(HANDLE in, HANDLE out)
{
    STARTUPINFOW si = {};
    si.cb = sizeof si;
    GetStartupInfoW(&si);
    return (si.dwFlags & STARTF_USESTDHANDLES) && si.lpTitle &&
           wcscmp(si.lpTitle, DECODER_TITLE) == 0 && in && in != INVALID_HANDLE_VALUE && out &&
           out != INVALID_HANDLE_VALUE && GetFileType(in) == FILE_TYPE_PIPE &&
           GetFileType(out) == FILE_TYPE_PIPE;
}

/* A handle of this process's own for h, which stays open when the C
 * runtime's standard streams are moved away from it. */
static HANDLE own_copy(HANDLE h)
{
    HANDLE copy = NULL;
    if (!DuplicateHandle(GetCurrentProcess(), h, GetCurrentProcess(), &copy, 0, FALSE,
                         DUPLICATE_SAME_ACCESS))
        isolation_quit(REFUSED);
    return copy;
}

static std::string read_text(HANDLE in, uint32_t most)
{
    uint32_t n;
    if (!windows_read_all(in, &n, sizeof n) || n > most)
        isolation_quit(REFUSED);
    std::string s(n, '\0');
    if (n > 0 && !windows_read_all(in, &s[0], n))
        isolation_quit(REFUSED);
    return s;
}

/* A crash in a decoder ends the process at once with the exception's code,
 * which the program reports: no error report, no debugger (Wine would
 * print that it starts one on the program's standard error). */
static LONG WINAPI end_on_crash(EXCEPTION_POINTERS *e)
{
    TerminateProcess(GetCurrentProcess(), e->ExceptionRecord->ExceptionCode);
    return EXCEPTION_EXECUTE_HANDLER;
}

void run_as_decoding_process_if_started_as_one(void)
{
    HANDLE in = GetStdHandle(STD_INPUT_HANDLE), out = GetStdHandle(STD_OUTPUT_HANDLE);
    if (!started_to_decode(in, out))
        return;
    SetErrorMode(SEM_FAILCRITICALERRORS | SEM_NOGPFAULTERRORBOX | SEM_NOOPENFILEERRORBOX);
    SetUnhandledExceptionFilter(end_on_crash);
    in = own_copy(in);
    pixels_out = own_copy(out);
    /* Whatever a decoder prints goes nowhere: the C runtime's standard
     * streams move to the null device, away from the pipes. */
    int null_fd = _open("NUL", _O_RDWR | _O_BINARY);
    if (null_fd < 0)
        isolation_quit(REFUSED);
    for (int fd = 0; fd <= 2; fd++)
        _dup2(null_fd, fd);
    _close(null_fd);

    uint8_t magic[sizeof REQUEST_MAGIC];
    if (!windows_read_all(in, magic, sizeof magic) || memcmp(magic, REQUEST_MAGIC, sizeof magic) != 0)
        isolation_quit(REFUSED);
    std::string path = read_text(in, 1 << 20);
    copy_name = read_text(in, 1 << 20);
    uint64_t n;
    if (!windows_read_all(in, &n, sizeof n) || n > MAX_WINDOWS_SOURCE_BYTES)
        isolation_quit(REFUSED);
    std::vector<uint8_t> file;
    try {
        file.resize((size_t)n);
    } catch (const std::bad_alloc &) {
        isolation_quit(REFUSED);
    }
    char extra;
    if (!windows_read_all(in, file.data(), file.size()) || windows_read_all(in, &extra, 1))
        isolation_quit(REFUSED);
    CloseHandle(in);

    set_color_depth(32);
    if (install_allegro(SYSTEM_NONE, &errno, atexit) != 0)
        isolation_quit(REFUSED);
    Bytes bytes;
    bytes.adopt(file);
    decode_source(path.c_str(), bytes);
}
