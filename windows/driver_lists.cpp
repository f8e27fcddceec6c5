/*
 * The image library's driver lists for the Windows programs.
 *
 * The library picks its system, display, sound, input and timer drivers
 * from these tables; a program that defines them links only the drivers
 * it names.  imgresize loads, scales and saves images in memory and never
 * opens a display, plays a sound, reads the keyboard, mouse or a joystick
 * or starts a timer: it starts the library with SYSTEM_NONE alone, so
 * every other list is empty, and none of the DirectX drivers (nor the
 * DirectDraw, DirectSound and DirectInput DLLs they import) is linked in.
 */
#include <allegro.h>

_DRIVER_INFO _system_driver_list[] = {
    {SYSTEM_NONE, &system_none, FALSE},
    {0, NULL, 0},
};

BEGIN_GFX_DRIVER_LIST
END_GFX_DRIVER_LIST

BEGIN_DIGI_DRIVER_LIST
END_DIGI_DRIVER_LIST

BEGIN_MIDI_DRIVER_LIST
END_MIDI_DRIVER_LIST

BEGIN_JOYSTICK_DRIVER_LIST
END_JOYSTICK_DRIVER_LIST

_DRIVER_INFO _keyboard_driver_list[] = {{0, NULL, 0}};
_DRIVER_INFO _mouse_driver_list[] = {{0, NULL, 0}};
_DRIVER_INFO _timer_driver_list[] = {{0, NULL, 0}};
