#pragma once

#include <QList>

class M_Forward;
class M_Keyboad;
class M_Mouse;
class SysEnvironment;
class Vesk_Button;

// The host program's command catalogue: one operation object per entry of the catalogue plan,
// keyed by the upper-case hex text of its code, in the settings object's map. Owns the objects
// and the table rows they point at.
class Command_Catalogue
{
public:
    explicit Command_Catalogue(SysEnvironment* env);
    ~Command_Catalogue();
    Command_Catalogue(const Command_Catalogue&) = delete;
    Command_Catalogue& operator=(const Command_Catalogue&) = delete;

    // Builds the catalogue, the linked-forward map, the validity mask and the count from the
    // settings, the media folders and the forward, keyboard and mouse tables as they are now.
    // A slave sends its after-opening forward rows during the build, one after the other.
    void refresh();

private:
    SysEnvironment* m_env;
    // Everything made by any build: a rebuild leaves earlier objects to whoever still holds
    // them (the last operation run), and they are freed with the catalogue.
    QList<Vesk_Button*> m_buttons;
    QList<M_Forward*> m_forwards;
    QList<M_Keyboad*> m_keyboads;
    QList<M_Mouse*> m_mouses;
};
