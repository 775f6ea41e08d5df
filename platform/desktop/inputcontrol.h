#pragma once

#include <QPoint>

// Synthetic keyboard and mouse input on the desktop. Keys are Windows virtual-key codes, the
// codes the hall's keyboard actions are stored with; wheel turns are in Windows wheel units
// (120 to a notch, positive forward).
class InputControl
{
public:
    enum class MouseButton { Left, Right };

    virtual ~InputControl() = default;

    virtual void pressKey(int windowsKey) = 0;
    virtual void releaseKey(int windowsKey) = 0;
    // Moves the pointer to a pixel of the whole desktop (the root window).
    virtual void moveTo(const QPoint& pixel) = 0;
    // Presses and releases the button where the pointer is.
    virtual void click(MouseButton button) = 0;
    virtual void turnWheel(int delta) = 0;

    // The back-end in use: until a program installs one, a stand-in that only logs, so nothing
    // run without a back-end types on the developer's desktop.
    static InputControl* current();
    // Takes no ownership; nullptr goes back to the stand-in.
    static void install(InputControl* backend);
};

// The X keysym of a Windows virtual-key code (letters lower case), or 0 for codes without one
// (the mouse-button codes among them).
unsigned long keysymForWindowsKey(int windowsKey);

struct _XDisplay;

// The XTest extension on the X server named by $DISPLAY, through a connection of its own. The key
// code of a key is looked up at each press, so a keymap change is followed; keys the keymap has
// no code for are skipped.
class XTestInput : public InputControl
{
public:
    static constexpr int kWheelNotch = 120;

    XTestInput();
    ~XTestInput() override;
    XTestInput(const XTestInput&) = delete;
    XTestInput& operator=(const XTestInput&) = delete;

    void pressKey(int windowsKey) override;
    void releaseKey(int windowsKey) override;
    void moveTo(const QPoint& pixel) override;
    void click(MouseButton button) override;
    void turnWheel(int delta) override;

private:
    // The connection, opened on first use; null (logged once) while no X server with XTest answers.
    _XDisplay* display();
    void key(int windowsKey, bool down);
    void buttonClick(unsigned int button);

    _XDisplay* m_display = nullptr;
    bool m_failureLogged = false;
};
