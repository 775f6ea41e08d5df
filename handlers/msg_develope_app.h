#ifndef MSG_DEVELOPE_APP_H
#define MSG_DEVELOPE_APP_H

#include "requesthandler.h"

namespace protobuf_Data {
class Button_Config;
}

// 0x50040001: the administrator has the host write the mobile client's whole user interface
// (T_Page and T_Button) from the hall's own data: a home page, a device page with one page per
// switch area, and a content page with the terminals' commands. All of it, with the client's
// screen size in the settings, is stored in one transaction or not at all; the switches are read
// inside it, so a failed read fails the whole. A screen side above 65535 is refused (402).
class Msg_Develope_App final : public RequestHandler
{
public:
    Msg_Develope_App(Tcp_MessagePush_Session* session, int type);

    // The grid a page's queued buttons are placed on, by how many there are.
    struct GridShape
    {
        int columns;
        int rows;
        double ratio;  // of the base button size
    };
    static GridShape gridShape(int count);

    // x of the first column and y of the first row of a grid centred on the screen, with gaps
    // of half a button, never left of 60 or above 160.
    static int columnStart(int columns, int screenWidth, int buttonWidth);
    static int rowStart(int rows, int screenHeight, int buttonHeight);

    // The scale of one generation, taken from the client's screen, and the start point of the
    // page being placed.
    class Layout
    {
    public:
        // screenX, screenY: the client's screen; grids are centred on centreWidth x centreHeight
        // (the ScreenX and ScreenY settings).
        Layout(quint32 screenX, quint32 screenY, int centreWidth, int centreHeight);

        float sx() const { return m_sx; }
        float sy() const { return m_sy; }

        // Position of the k-th (from 1) of count buttons of one page; k = 1 comes first for each
        // page, as it sets the page's start point.
        void gridPosition(int count, int k, int& x, int& y);
        // Size and font of every button of a page of count buttons.
        void sizeGridButton(int count, protobuf_Data::Button_Config& button) const;

    private:
        float m_sx = 0;
        float m_sy = 0;
        int m_centreWidth = 0;
        int m_centreHeight = 0;
        int m_x0 = 0;
        int m_y0 = 0;
    };

protected:
    void handle(QByteArray& payload) override;

private:
    class Generation;
};

#endif  // MSG_DEVELOPE_APP_H
