// Headers nearly every test includes, compiled once for all of them.
#include <QtCore>
#include <QtNetwork>
#include <QtSql>
#include <QtTest>
#include <QtDBus>
#include "manager_center_control.pb.h"
#include "manager_mediashow.pb.h"
