#include "sysenvironment.h"

#include "catalogueplan.h"
#include "helper_sql.h"
#include "m_forward.h"
#include "m_keyboad.h"
#include "m_mouse.h"
#include "mainwindow.h"
#include "vesk_button.h"

// The same entries, numbers and codes as the slave builds, but every forward row is listed
// (interaction rows included) and nothing is sent: the tool only shows and tests the codes.
void SysEnvironment::Refresh_button(MainWindow* window)
{
    m_commandCatalogue->clear();

    CataloguePlan::Inputs inputs;
    inputs.appDir = m_appDir;
    inputs.powerpointPath = m_powerpoint_path;
    inputs.videoPlayerPath = m_video_player_path;
    inputs.winRarPath = m_win_rar_path;
    inputs.programPaths = {m_execute_file_path_01, m_execute_file_path_02, m_execute_file_path_03};
    inputs.programArguments = {m_Argument_file_path_01, m_Argument_file_path_02, m_Argument_file_path_03};
    inputs.pptFolder = m_PPT;
    inputs.videoFolder = m_Video;
    inputs.pictureFolder = m_Picture;
    inputs.rarFolder = m_RAR;
    inputs.forwards = m_sql->selectForwards();
    inputs.keyboads = m_sql->selectKeyboads();
    inputs.mouses = m_sql->selectMouses();
    inputs.previousMask = m_validityMask;
    inputs.interactionRows = CataloguePlan::InteractionRows::Listed;

    const CataloguePlan::Result plan = CataloguePlan::build(inputs);
    for (const CataloguePlan::Entry& entry : plan.entries) {
        auto* button = new Vesk_Button(entry.type, window);
        const QString key = CataloguePlan::key(entry.code, CataloguePlan::KeyCase::Lower);
        button->setId(QString::number(entry.number));
        button->setName(entry.label);
        button->setProgramPath(entry.path);
        button->setFileOrArgument(entry.argument);
        button->setHexCode(key);
        button->setCommandCode(entry.code);
        m_commandCatalogue->insert(key, button);
    }
    setValidityMask(plan.mask);

    // The buttons keep texts only; the rows were read for this build alone.
    qDeleteAll(inputs.forwards);
    qDeleteAll(inputs.keyboads);
    qDeleteAll(inputs.mouses);
}
