// Smoke test of the Windows build: links the statically built libraries and
// exercises what the program needs from them under Windows (or Wine).
//   smoke IMAGE   prints "W x H\n" and writes the image to copy_IMAGE.bmp
// (the copy's name is IMAGE's file name with "copy_" in front and ".bmp"
// appended, in the current folder).  Exit status 0 on success, 1 otherwise.
#include "../decoder/loaders/loaders.hpp"

#include <allegro.h>
#include <winalleg.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <string>

// The library takes file names in its current text format, UTF-8, and opens
// them with the wide Windows calls; the wide command line therefore goes to
// it as UTF-8, so that any name the shell passes survives.
static std::string utf8(const wchar_t *wide)
{
    int n = WideCharToMultiByte(CP_UTF8, 0, wide, -1, nullptr, 0, nullptr, nullptr);
    if (n <= 0)
        return {};
    std::string s((size_t)n, '\0');
    WideCharToMultiByte(CP_UTF8, 0, wide, -1, &s[0], n, nullptr, nullptr);
    s.resize((size_t)n - 1);
    return s;
}

static std::string base_name(const std::string &path)
{
    size_t at = path.find_last_of("\\/:");
    return at == std::string::npos ? path : path.substr(at + 1);
}

int wmain(int argc, wchar_t **argv)
{
    if (argc < 2)
        return 1;
    std::string source = utf8(argv[1]);
    if (install_allegro(SYSTEM_NONE, &errno, atexit) != 0)
        return 1;
    set_color_depth(32);
    register_image_loaders();

    BITMAP *image = load_bitmap(source.c_str(), nullptr);
    if (!image)
        return 1;
    printf("%d x %d\n", image->w, image->h);
    std::string copy = "copy_" + base_name(source) + ".bmp";
    int failed = save_bmp(copy.c_str(), image, nullptr);
    destroy_bitmap(image);
    allegro_exit();
    return failed ? 1 : 0;
}
