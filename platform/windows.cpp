/*
 * The program's platform calls on Windows.
 *
 * Names are UTF-8 inside the program and UTF-16 at the system: the command
 * line is taken wide and handed on as UTF-8, and every path is widened
 * before a wide call opens it.  The result is written through a handle
 * this process created beside it, under a short random name, checked,
 * flushed and then moved over the result; an interrupted or failed run
 * leaves nothing new behind and keeps an earlier result.  The temporary
 * file is marked for deletion from its creation until just before the
 * move, so the system removes it also when the process is killed.
 */
#define _CRT_RAND_S
#include <allegro.h>
#include <winalleg.h>

#include "bmp_output.hpp"
#include "platform.hpp"
#include "windows.hpp"

#include <shellapi.h>

#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

/* ---- UTF-8 and UTF-16 ---- */

std::wstring windows_wide(const std::string &s)
{
    if (s.empty())
        return std::wstring();
    int n = MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, s.data(), (int)s.size(), NULL, 0);
    if (n <= 0)
        return std::wstring();
    std::wstring w((size_t)n, L'\0');
    MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, s.data(), (int)s.size(), &w[0], n);
    return w;
}

bool windows_read_all(void *handle, void *p, size_t n)
{
    char *c = (char *)p;
    while (n > 0) {
        DWORD chunk = n > (1u << 30) ? 1u << 30 : (DWORD)n, got = 0;
        if (!ReadFile((HANDLE)handle, c, chunk, &got, NULL) || got == 0)
            return false;
        c += got;
        n -= got;
    }
    return true;
}

bool windows_write_all(void *handle, const void *p, size_t n)
{
    const char *c = (const char *)p;
    while (n > 0) {
        DWORD chunk = n > (1u << 30) ? 1u << 30 : (DWORD)n, written = 0;
        if (!WriteFile((HANDLE)handle, c, chunk, &written, NULL) || written == 0)
            return false;
        c += written;
        n -= written;
    }
    return true;
}

static char *utf8_copy(const wchar_t *w)
{
    int n = WideCharToMultiByte(CP_UTF8, 0, w, -1, NULL, 0, NULL, NULL);
    if (n <= 0)
        return NULL;
    char *s = (char *)malloc((size_t)n);
    if (s)
        WideCharToMultiByte(CP_UTF8, 0, w, -1, s, n, NULL, NULL);
    return s;
}

/* ---- the temporary result file and the console's end ---- */

/* The temporary file's wide name while it exists, for the console handler. */
static wchar_t temp_path[32768];
static volatile LONG temp_named;

/* Ctrl-C, Ctrl-Break, closing the console, logging off or shutting down:
 * remove the temporary file, then let the default handling end the run. */
static BOOL WINAPI remove_temp_on_end(DWORD)
{
    if (InterlockedExchange(&temp_named, 0))
        DeleteFileW(temp_path);
    return FALSE;
}

void prepare_process(void)
{
    /* A process started to decode never comes back from here. */
    run_as_decoding_process_if_started_as_one();
    /* No dialog boxes for missing media or crashes: a console tool fails
     * with its status instead. */
    SetErrorMode(SEM_FAILCRITICALERRORS | SEM_NOGPFAULTERRORBOX | SEM_NOOPENFILEERRORBOX);
    SetConsoleCtrlHandler(remove_temp_on_end, TRUE);
}

/* The wide command line, split by the system's rules, as UTF-8.  The C
 * runtime's own count stays the program's argc, so argv[argc] is NULL
 * whichever way the two splits differ; a missing entry keeps the runtime's. */
char **utf8_arguments(int argc, char **argv)
{
    int wide_argc = 0;
    wchar_t **wide = CommandLineToArgvW(GetCommandLineW(), &wide_argc);
    char **out = (char **)calloc((size_t)argc + 1, sizeof(char *));
    if (!out)
        return argv;
    for (int i = 0; i < argc; i++) {
        out[i] = wide && i < wide_argc ? utf8_copy(wide[i]) : NULL;
        if (!out[i])
            out[i] = argv[i];
    }
    if (wide)
        LocalFree(wide);
    return out;
}

void prefer_huge_pages(BITMAP *) {}

/* ---- writing the result ---- */

/* A fresh temporary name: ".imgresize-" and ten random letters. */
static std::wstring temp_name(void)
{
    static const wchar_t letters[] = L"abcdefghijklmnopqrstuvwxyz012345";
    std::wstring name = L".imgresize-";
    for (int i = 0; i < 10; i++) {
        unsigned int r;
        if (rand_s(&r) != 0)
            return std::wstring();
        name += letters[r & 31];
    }
    return name;
}

/* The folder part of path as typed, with its separator, or "" for the
 * current folder. */
static std::wstring folder_of(const std::wstring &path)
{
    std::wstring::size_type at = path.find_last_of(L"\\/");
    return at == std::wstring::npos ? std::wstring() : path.substr(0, at + 1);
}

/* Does name refer to the file `mine` describes (taken from its handle
 * before any move: Wine forgets the volume of a handle whose file has
 * moved)?  The name is looked up without following a link or junction, so
 * a link put in its place is not taken for the file it points to. */
static bool names_file(const std::wstring &name, const BY_HANDLE_FILE_INFORMATION &a)
{
    HANDLE named = CreateFileW(name.c_str(), FILE_READ_ATTRIBUTES,
                               FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, NULL,
                               OPEN_EXISTING,
                               FILE_FLAG_OPEN_REPARSE_POINT | FILE_FLAG_BACKUP_SEMANTICS, NULL);
    if (named == INVALID_HANDLE_VALUE)
        return false;
    BY_HANDLE_FILE_INFORMATION b;
    bool same = GetFileInformationByHandle(named, &b) &&
                !(b.dwFileAttributes & (FILE_ATTRIBUTE_REPARSE_POINT | FILE_ATTRIBUTE_DIRECTORY)) &&
                a.dwVolumeSerialNumber == b.dwVolumeSerialNumber &&
                a.nFileIndexHigh == b.nFileIndexHigh && a.nFileIndexLow == b.nFileIndexLow;
    CloseHandle(named);
    return same;
}

/* Mark the file behind h for deletion when its last handle closes, or
 * clear that mark. */
static bool delete_on_close(HANDLE h, bool del)
{
    FILE_DISPOSITION_INFO info;
    info.DeleteFile = del;
    return SetFileInformationByHandle(h, FileDispositionInfo, &info, sizeof info);
}

bool write_result(const std::string &path, BITMAP *bmp)
{
    /* "new_" before the argument as typed: a colon there can only come from
     * a drive ("new_C:\x.bmp") or name a stream of another file
     * ("new_C:x.bmp"), neither of which is a file to create. */
    std::wstring target = windows_wide(path);
    if (target.empty() || target.find(L':') != std::wstring::npos)
        return false;
    std::wstring dir = folder_of(target);

    HANDLE h = INVALID_HANDLE_VALUE;
    std::wstring temp;
    for (int attempt = 0; attempt < 100 && h == INVALID_HANDLE_VALUE; attempt++) {
        std::wstring name = temp_name();
        if (name.empty() || dir.size() + name.size() >= sizeof temp_path / sizeof *temp_path)
            return false;
        temp = dir + name;
        memcpy(temp_path, temp.c_str(), (temp.size() + 1) * sizeof(wchar_t));
        InterlockedExchange(&temp_named, 1);
        h = CreateFileW(temp.c_str(), GENERIC_WRITE | FILE_READ_ATTRIBUTES | DELETE,
                        FILE_SHARE_DELETE, NULL, CREATE_NEW, FILE_ATTRIBUTE_NORMAL, NULL);
        if (h == INVALID_HANDLE_VALUE) {
            InterlockedExchange(&temp_named, 0);
            if (GetLastError() != ERROR_FILE_EXISTS && GetLastError() != ERROR_ALREADY_EXISTS)
                return false;
        }
    }
    if (h == INVALID_HANDLE_VALUE)
        return false;
    /* Where a file system refuses the mark, Ctrl-C and the failure paths
     * below still remove the file. */
    delete_on_close(h, true);

    /* The file stays open (shared for the move only) until it is known to
     * be the result: whoever can write to the folder may have put a link
     * or another file under the temporary name meanwhile, and that is
     * neither moved into place nor removed. */
    bool ok = save_bmp_through(bmp, windows_write_all, h);
    LARGE_INTEGER size;  /* the file is as long as that image's BMP file */
    ok = ok && GetFileSizeEx(h, &size) && size.QuadPart == bmp_file_size(bmp->w, bmp->h);
    ok = ok && FlushFileBuffers(h);
    /* Cleared only now: a file marked for deletion opens for nobody, so
     * neither the check of its name nor the move could reach it. */
    BY_HANDLE_FILE_INFORMATION mine;
    bool ours = ok && delete_on_close(h, false) && GetFileInformationByHandle(h, &mine) &&
                names_file(temp, mine);
    ok = ok && ours &&
         MoveFileExW(temp.c_str(), target.c_str(),
                     MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH);
    /* Not moved: the file this handle wrote goes, whatever its name now
     * is (a name taken over by someone else keeps what they put there). */
    if (InterlockedExchange(&temp_named, 0) && !ok)
        delete_on_close(h, true);
    /* a name swapped between the check and the move: the file written is
     * not the result, so the run has failed */
    ok = ok && names_file(target, mine);
    CloseHandle(h);
    return ok;
}
