/*
 * Builds and runs the config tool's single main window. The constructor fixes the order of set-up:
 * it registers the compiled-in images, builds the designer form, and reads the shared settings. It
 * then fills the status bar and connects the settings' signals to the status label and the
 * receive-code list. Last, it fills the choice lists and loads each editor tab's table. The
 * key-name map is built before the three key lists are filled from it. The refresh action later
 * reloads only the tab that shows.
 */
#include "mainwindow.h"

#include "config_seed.h"
#include "sysenvironment.h"
#include "ui_mainwindow.h"

#include <QCursor>
#include <QKeyEvent>
#include <QLabel>
#include <QStandardItemModel>
#include <QStatusBar>

// The images are compiled into this library; a static library's resources must be registered
// by hand. Outside any namespace, as the macro requires.
static void registerResources()
{
    Q_INIT_RESOURCE(tessaline);
}

namespace {

// Labels of the Windows virtual-key codes that the keyboard editor offers.
struct KeyName
{
    // The Windows virtual-key code; it becomes the map key and the key lists' item data.
    quint16 code;
    const char* name;  // UTF-8
};

// Digits, letters, numeric-pad digits and F-keys are generated in buildKeyNameMap rather than
// listed here. Codes 13 and 108 are distinct keys that share one label.
const KeyName kNamedKeys[] = {
    {1, "鼠标左"},          {2, "鼠标右"},      {3, "CANCEL"},        {4, "鼠标中"},
    {8, "BACKSPACE"},       {9, "TAB"},         {12, "CLEAR"},        {13, "ENTER"},
    {16, "SHIFT"},          {17, "CTRL"},       {18, "MEMU"},         {19, "PAUSE"},
    {20, "CAPS LOCK"},      {27, "ESC"},        {32, "SPACEBAR"},     {33, "PAHE UP"},
    {34, "PAGE DOWN"},      {35, "END"},        {36, "HOME"},         {37, "LEFT ARROW"},
    {38, "UP ARROW"},       {39, "RIGHT ARROW"}, {40, "DOWN ARROW"},  {41, "SELECT"},
    {42, "PRINT SCREEN"},   {43, "EXECUTE"},    {44, "SNAPSHOT"},     {45, "INSERT"},
    {46, "DELETE"},         {47, "HELP"},
    {106, "MULTIPLICATION SIGN (*)"},           {107, "PLUS SIGN (+)"},
    {108, "ENTER"},         {109, "MINUS SIGN (\u2013)"},             {110, "DECIMAL POINT (.)"},
    {111, "DIVISION SIGN (/)"},                 {144, "NUM LOCK"},
};

// Appends the shared suffix to a key's name, e.g. "TAB" gives "TAB 键".
QString keyLabel(const QString& name)
{
    return name + QStringLiteral(" 键");
}

}  // namespace

MainWindow* MainWindow::instance()
{
    // Made on the first call with no parent and never deleted. Because it builds widgets, the
    // QApplication must already exist.
    static MainWindow* self = new MainWindow();
    return self;
}

// The three lost-callbacks run only when an edited record is destroyed, after construction, so
// they can use ui safely.
MainWindow::MainWindow(QWidget* parent)
    : QMainWindow(parent),
      ui(new Ui::MainWindow),
      m_editedForward([this] { ui->le_forward_sn->clear(); }),
      m_editedMouse([this] { ui->le_mouse_sn->clear(); }),
      m_editedKeyboad([this] { ui->le_keyboad_sn->clear(); })
{
    // Must come before setupUi, or the form's images would not be found.
    registerResources();
    // Build, captions, tab 0, and every on_<object>_<signal> slot connected by name.
    ui->setupUi(this);
    ui->le_url_html5->setText(QStringLiteral(QV_SEED_WEB_ADDRESS));

    // Must be set before the labels below read the version and the terminal name from it.
    m_settings = SysEnvironment::instance();
    ui->tabWidget->setCurrentIndex(0);

    // Each tab's reload attaches its model.
    m_operationsModel = new QStandardItemModel(ui->tableView);
    // Each model is parented to its view, so it is freed along with that view.
    m_forwardModel = new QStandardItemModel(ui->tableView_serial);
    m_mouseModel = new QStandardItemModel(ui->tableView_mouse);
    m_keyboadModel = new QStandardItemModel(ui->tableView_keyboad);

    // These labels start with no parent; addWidget reparents them to the status bar.
    m_versionLabel = new QLabel(m_settings->getVersion());
    m_addressLabel = new QLabel(QStringLiteral("本机IP地址是：") + SysEnvironment::localIpv4());
    m_macLabel = new QLabel(QStringLiteral("本机Mac地址是：") + m_settings->hostMac());
    m_terminalNameLabel = new QLabel(QStringLiteral("本机名称是：") + m_settings->getTerminal_Name());
    statusBar()->addWidget(m_versionLabel, 0);
    statusBar()->addWidget(m_terminalNameLabel, 0);
    statusBar()->addWidget(m_addressLabel, 0);
    statusBar()->addWidget(m_macLabel, 0);
    statusBar()->setContentsMargins(0, 0, 0, 15);

    connect(m_settings, &SysEnvironment::changeStatusTip, this, &MainWindow::changeStatusTip);
    connect(m_settings, &SysEnvironment::Init_receive_cmd_combox, this, &MainWindow::Init_receive_cmd_combox);

    // changeStatusTip replaces this text with every later message.
    m_statusMessageLabel = new QLabel(QStringLiteral("系统完成启动"));
    statusBar()->addWidget(m_statusMessageLabel);

    // Loads the parameter tab, the one the refresh action reloads at index 1.
    init_config_ui();

    ui->cb_serial_port_2->addItem(QStringLiteral("com1"), QStringLiteral("com1"));
    ui->cb_serial_port_3->addItem(QStringLiteral("com1"), QStringLiteral("com1"));
    fillBaudRateChoices();

    fillMouseEventChoices();

    // Must come before the loop below, which reads m_keyNames. QMap iterates in ascending code
    // order, so each list runs 1, 2, 3, 4, 8, 9 and so on.
    buildKeyNameMap();
    for (QComboBox* keys : {ui->cb_keyboad_code1, ui->cb_keyboad_code2, ui->cb_keyboad_code3}) {
        for (auto it = m_keyNames.cbegin(); it != m_keyNames.cend(); ++it)
            keys->addItem(it.value(), int(it.key()));
        // "No key": the editor keeps a stored key when this one is chosen.
        keys->addItem(QString(), QString());
        // Selects the empty item just added, so no key is chosen at start.
        keys->setCurrentText(QString());
    }

    Initialization_tv_forward();
    Initialization_tv_mouse();
    Initialization_tv_keyboad();
    // No record is edited yet: each editor's first save inserts.

    ui->lineEdit_address_tcp->setText(QStringLiteral("192.168.1.66"));
    ui->lineEdit_tcp_port->setText(QStringLiteral("2000"));
    ui->lineEdit_address_udp->setText(QStringLiteral("192.168.3.151"));
    ui->lineEdit_udp_port->setText(QStringLiteral("6666"));
    ui->checkBox_tcp_cmd->setChecked(true);

    // Exposes the form's operations table to the catalogue through operationsTableView().
    m_operationsTableView = ui->tableView;
}

MainWindow::~MainWindow()
{
    // The widgets belong to the window's object tree; only the form object is owned by hand.
    delete ui;
}

void MainWindow::buildKeyNameMap()
{
    // No code here collides with a generated one: generated codes are 48–57, 65–90, 96–105 and
    // 112–127. The order of insertion therefore never overwrites a label.
    for (const KeyName& key : kNamedKeys)
        m_keyNames.insert(key.code, keyLabel(QString::fromUtf8(key.name)));
    for (int digit = 0; digit <= 9; ++digit) {
        m_keyNames.insert(quint16('0' + digit), keyLabel(QString::number(digit)));
        // Numeric-pad digits start at 96; for example, 101 gets "数字键盘 5 键".
        m_keyNames.insert(quint16(96 + digit), QStringLiteral("数字键盘 ") + keyLabel(QString::number(digit)));
    }
    for (char letter = 'A'; letter <= 'Z'; ++letter)
        m_keyNames.insert(quint16(letter), keyLabel(QString(QLatin1Char(letter))));
    // F1 is 112 and F16 is 127.
    for (int f = 1; f <= 16; ++f)
        m_keyNames.insert(quint16(111 + f), keyLabel(QStringLiteral("F%1").arg(f)));
}

void MainWindow::changeStatusTip(const QString& text)
{
    m_statusMessageLabel->setText(text);
}

void MainWindow::keyPressEvent(QKeyEvent* event)
{
    if (event->key() != Qt::Key_Control)
        return;
    // These are global screen coordinates, not coordinates within the window.
    const QPoint position = QCursor::pos();
    ui->le_mouse_positionx->setText(QString::number(position.x()));
    ui->le_mouse_positiony->setText(QString::number(position.y()));
}

// Reloads only the tab that shows; an edit in progress on another tab keeps its fields.
void MainWindow::on_action_Refresh_triggered()
{
    // Indices follow the tab order: operations, parameters, forward, keyboard, mouse. Any other
    // index reloads nothing.
    switch (ui->tabWidget->currentIndex()) {
    case 0:
        Initialization_Multimedia();
        break;
    case 1:
        init_config_ui();
        break;
    case 2:
        Initialization_tv_forward();
        break;
    case 3:
        Initialization_tv_keyboad();
        break;
    case 4:
        Initialization_tv_mouse();
        break;
    default:
        break;
    }
}
