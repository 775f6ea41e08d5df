#include "inputcontrol.h"

#include "seam.h"

#include <QDebug>

#include <X11/Xlib.h>
#include <X11/extensions/XTest.h>
#include <X11/keysym.h>

#include <cstdlib>

namespace {

// X pointer buttons.
constexpr unsigned int kButtonLeft = 1;
constexpr unsigned int kButtonRight = 3;
constexpr unsigned int kWheelForward = 4;
constexpr unsigned int kWheelBack = 5;

struct KeyRange
{
    int firstCode;
    int lastCode;
    KeySym firstKeysym;  // the keysyms of a range are consecutive
};

// The Windows virtual-key codes the hall's key tables offer. The mouse-button codes (1, 2, 4)
// have no key; 108, the keypad separator, is the keypad's Enter.
constexpr KeyRange kKeys[] = {
    {3, 3, XK_Cancel},
    {8, 8, XK_BackSpace},
    {9, 9, XK_Tab},
    {12, 12, XK_Clear},
    {13, 13, XK_Return},
    {16, 16, XK_Shift_L},
    {17, 17, XK_Control_L},
    {18, 18, XK_Alt_L},
    {19, 19, XK_Pause},
    {20, 20, XK_Caps_Lock},
    {27, 27, XK_Escape},
    {32, 32, XK_space},
    {33, 33, XK_Prior},
    {34, 34, XK_Next},
    {35, 35, XK_End},
    {36, 36, XK_Home},
    {37, 37, XK_Left},
    {38, 38, XK_Up},
    {39, 39, XK_Right},
    {40, 40, XK_Down},
    {41, 41, XK_Select},
    {42, 42, XK_Print},
    {43, 43, XK_Execute},
    {44, 44, XK_Print},
    {45, 45, XK_Insert},
    {46, 46, XK_Delete},
    {47, 47, XK_Help},
    {48, 57, XK_0},
    {65, 90, XK_a},
    {96, 105, XK_KP_0},
    {106, 106, XK_KP_Multiply},
    {107, 107, XK_KP_Add},
    {108, 108, XK_KP_Enter},
    {109, 109, XK_KP_Subtract},
    {110, 110, XK_KP_Decimal},
    {111, 111, XK_KP_Divide},
    {112, 127, XK_F1},
    {144, 144, XK_Num_Lock},
};

class LoggingInput : public InputControl
{
public:
    void pressKey(int windowsKey) override { ignored("key press", windowsKey); }
    void releaseKey(int windowsKey) override { ignored("key release", windowsKey); }
    void moveTo(const QPoint& pixel) override { ignored("pointer move", pixel.x()); }
    void click(MouseButton button) override { ignored("click", int(button)); }
    void turnWheel(int delta) override { ignored("wheel", delta); }

private:
    static void ignored(const char* what, int value)
    {
        qWarning("No input back-end installed: %s (%d) ignored", what, value);
    }
};

LoggingInput g_loggingInput;
Seam<InputControl> g_input(&g_loggingInput);

}  // namespace

InputControl* InputControl::current()
{
    return g_input.current();
}

void InputControl::install(InputControl* backend)
{
    g_input.install(backend);
}

unsigned long keysymForWindowsKey(int windowsKey)
{
    for (const KeyRange& range : kKeys) {
        if (windowsKey >= range.firstCode && windowsKey <= range.lastCode)
            return range.firstKeysym + KeySym(windowsKey - range.firstCode);
    }
    return NoSymbol;
}

XTestInput::XTestInput() = default;

XTestInput::~XTestInput()
{
    if (m_display)
        XCloseDisplay(m_display);
}

Display* XTestInput::display()
{
    if (m_display)
        return m_display;
    const char* name = std::getenv("DISPLAY");
    Display* display = XOpenDisplay(nullptr);
    int eventBase = 0, errorBase = 0, major = 0, minor = 0;
    if (display && XTestQueryExtension(display, &eventBase, &errorBase, &major, &minor)) {
        m_display = display;
        return m_display;
    }
    if (display)
        XCloseDisplay(display);
    if (!m_failureLogged) {
        qWarning("Keyboard and mouse input unavailable: no X server with the XTest extension at DISPLAY=%s",
                 name ? name : "(unset)");
        m_failureLogged = true;
    }
    return nullptr;
}

void XTestInput::key(int windowsKey, bool down)
{
    const KeySym keysym = keysymForWindowsKey(windowsKey);
    if (keysym == NoSymbol)
        return;
    Display* x = display();
    if (!x)
        return;
    const KeyCode code = XKeysymToKeycode(x, keysym);
    if (code == 0)
        return;
    XTestFakeKeyEvent(x, code, down ? True : False, CurrentTime);
    // Round trip: the server has taken the event before the next action is read.
    XSync(x, False);
}

void XTestInput::pressKey(int windowsKey)
{
    key(windowsKey, true);
}

void XTestInput::releaseKey(int windowsKey)
{
    key(windowsKey, false);
}

void XTestInput::moveTo(const QPoint& pixel)
{
    Display* x = display();
    if (!x)
        return;
    // Screen -1: the screen the pointer is on, where root-window coordinates apply.
    XTestFakeMotionEvent(x, -1, pixel.x(), pixel.y(), CurrentTime);
    XSync(x, False);
}

void XTestInput::buttonClick(unsigned int button)
{
    Display* x = display();
    if (!x)
        return;
    XTestFakeButtonEvent(x, button, True, CurrentTime);
    XTestFakeButtonEvent(x, button, False, CurrentTime);
    XSync(x, False);
}

void XTestInput::click(MouseButton button)
{
    buttonClick(button == MouseButton::Left ? kButtonLeft : kButtonRight);
}

void XTestInput::turnWheel(int delta)
{
    // X wheels turn in whole clicks of buttons 4 and 5.
    const unsigned int button = delta > 0 ? kWheelForward : kWheelBack;
    for (int clicks = std::abs(delta) / kWheelNotch; clicks > 0; --clicks)
        buttonClick(button);
}
