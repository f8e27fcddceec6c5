/*
 * JPEG: the size in the first frame header, and image data that ends.
 */
#include "formats.hpp"

/* The size is in the first start-of-frame marker.  The decoder does not
 * notice missing data, so the image data that starts at the first scan
 * marker must run to an end-of-image marker. */
bool check_jpeg(Bytes &b, Declared &d)
{
    if (b.size() < 4 || b[0] != 0xff || b[1] != 0xd8)
        return false;
    bool have_size = false;
    for (size_t at = 2; at + 4 <= b.size();) {
        if (b[at] != 0xff)
            return false;
        uint32_t marker = b[at + 1];
        if (marker == 0xff) {
            at++;
            continue;
        }
        if (marker == 0x01 || (marker >= 0xd0 && marker <= 0xd7)) {
            at += 2;
            continue;
        }
        if (marker == 0xd9)
            return false;
        if (marker == 0xda) {
            if (!have_size)
                return false;
            for (size_t i = at + 2; i + 1 < b.size(); i++)
                if (b[i] == 0xff && b[i + 1] == 0xd9)
                    return true;
            return false;
        }
        bool sof = marker >= 0xc0 && marker <= 0xcf && marker != 0xc4 && marker != 0xc8 &&
                   marker != 0xcc;
        if (sof && !have_size) {
            if (at + 9 > b.size())
                return false;
            d.h = be16(b, at + 5);
            d.w = be16(b, at + 7);
            if (!fits_library(d.w, d.h))
                return false;
            have_size = true;
        }
        at += 2 + be16(b, at + 2);
    }
    return false;
}

