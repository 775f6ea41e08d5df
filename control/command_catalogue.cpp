/*
 * Rebuilds the command catalogue. Settings paths, program paths and arguments, media folders and
 * the last validity mask go into the plan inputs, together with the forward, keyboard and mouse
 * table rows read now. CataloguePlan::build turns these into entries, and each entry becomes a
 * button stored in the settings object's map under its upper-case key. Table rows and buttons pile
 * up across builds, and only the destructor deletes them.
 */
#include "command_catalogue.h"

#include "catalogueplan.h"
#include "device_sender.h"
#include "helper_sql.h"
#include "m_forward.h"
#include "m_keyboad.h"
#include "m_mouse.h"
#include "sysenvironment.h"
#include "vesk_button.h"

namespace {

// Gathers the plan inputs that come from settings alone; refresh adds the table rows. Interaction
// rows are always Linked here.
CataloguePlan::Inputs planInputs(SysEnvironment* env)
{
    CataloguePlan::Inputs in;
    in.appDir = env->appDir();
    in.powerpointPath = env->getPowerpoint_path();
    in.videoPlayerPath = env->getVideo_player_path();
    in.winRarPath = env->getWin_rar_path();
    in.programPaths = {env->getExecute_file_path_01(), env->getExecute_file_path_02(), env->getExecute_file_path_03()};
    in.programArguments = {env->getArgument_file_path_01(), env->getArgument_file_path_02(),
                           env->getArgument_file_path_03()};
    in.pptFolder = env->getPPT();
    in.videoFolder = env->getVideo();
    in.pictureFolder = env->getPicture();
    in.rarFolder = env->getRAR();
    // The last build's mask goes into the plan; the plan's new mask is stored back once the build
    // is done.
    in.previousMask = env->validityMask();
    in.interactionRows = CataloguePlan::InteractionRows::Linked;
    return in;
}

}  // namespace

Command_Catalogue::Command_Catalogue(SysEnvironment* env)
    : m_env(env)
{
}

Command_Catalogue::~Command_Catalogue()
{
    qDeleteAll(m_buttons);
    qDeleteAll(m_forwards);
    qDeleteAll(m_keyboads);
    qDeleteAll(m_mouses);
}

void Command_Catalogue::refresh()
{
    CataloguePlan::Inputs in = planInputs(m_env);
    Helper_Sql* sql = m_env->sql();
    in.forwards = sql->selectForwards();
    in.keyboads = sql->selectKeyboads();
    in.mouses = sql->selectMouses();
    // The rows are kept whether or not the plan uses them, so the pointers the buttons get stay
    // valid until the catalogue is destroyed.
    m_forwards += in.forwards;
    m_keyboads += in.keyboads;
    m_mouses += in.mouses;

    const CataloguePlan::Result plan = CataloguePlan::build(in);
    QMap<QString, Vesk_Button*>* catalogue = m_env->commandCatalogue();
    // Clearing drops only the keys; earlier buttons stay owned through m_buttons.
    catalogue->clear();
    for (const CataloguePlan::Entry& entry : plan.entries) {
        auto* button = new Vesk_Button(entry.type);
        m_buttons.append(button);
        button->setButton_id(QString::number(entry.number));
        button->setName(entry.label);
        button->setExe_path(entry.path);
        button->setArgument(entry.argument);
        button->setCmd_ascii(entry.code);
        // One key serves as both the button's hex text and its map key. A later entry with the
        // same key replaces the earlier one in the map, but that button stays in m_buttons.
        const QString key = CataloguePlan::key(entry.code, CataloguePlan::KeyCase::Upper);
        button->setCmd_hex(key);
        button->setForward(entry.forward);
        button->setKeyboad(entry.keyboad);
        button->setMouse(entry.mouse);
        catalogue->insert(key, button);
    }
    *m_env->linkedForwards() = plan.linkedForwards;
    m_env->setValidityMask(plan.mask);

    // A slave switches its own devices on each time it starts.
    if (m_env->getIS_SLAVE_MODEL()) {
        // Only this build's forward rows whose function bits include AfterOpening.
        QVector<M_Forward*> opening;
        for (M_Forward* row : qAsConst(in.forwards)) {
            if (row->functionNumber() & M_Forward::AfterOpening)
                opening.append(row);
        }
        DeviceSender::instance()->sendRows(ForwardRow::listOf(opening));
    }
    // Counted from the map, so entries sharing a key count once.
    m_env->setCatalogueCount(catalogue->size());
}
