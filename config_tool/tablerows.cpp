/*
 * Holds helpers shared by the window's tables. prepare resets a model and attaches it to a view,
 * setCentredTexts fills one row's text cells, and removeRowOfSn finds a row by the sn in its first
 * column. A reload calls prepare before filling any rows, because model->clear() drops every row
 * and header.
 */
#include "tablerows.h"

#include <QHeaderView>
#include <QStandardItemModel>
#include <QTableView>

namespace tablerows {

void prepare(QTableView* view, QStandardItemModel* model, const QStringList& headers, int minimumColumnWidth)
{
    model->clear();
    model->setColumnCount(headers.size());
    for (int column = 0; column < headers.size(); ++column)
        model->setHeaderData(column, Qt::Horizontal, headers[column], Qt::EditRole);

    view->setModel(model);
    view->setEditTriggers(QAbstractItemView::NoEditTriggers);
    view->setSelectionBehavior(QAbstractItemView::SelectRows);
    view->horizontalHeader()->setSectionResizeMode(QHeaderView::ResizeToContents);
    view->horizontalHeader()->setMinimumSectionSize(minimumColumnWidth);
    view->verticalHeader()->setSectionResizeMode(QHeaderView::Fixed);
    view->verticalHeader()->setMinimumSectionSize(100);
    view->horizontalHeader()->setDefaultAlignment(Qt::AlignHCenter | Qt::AlignVCenter);
}

void setCentredTexts(QStandardItemModel* model, int row, const QStringList& texts)
{
    for (int column = 0; column < texts.size(); ++column) {
        auto* item = new QStandardItem(texts[column]);
        // setItem grows the model when the row lies past its end, so rows can be filled one by one
        // without inserting them first.
        model->setItem(row, column, item);
        item->setTextAlignment(Qt::AlignHCenter | Qt::AlignVCenter);
    }
}

bool removeRowOfSn(QStandardItemModel* model, int sn)
{
    for (int row = 0; row < model->rowCount(); ++row) {
        const QStandardItem* item = model->item(row, 0);
        // Non-numeric text reads as 0, so an sn of 0 would match such a cell.
        if (item && item->text().toInt() == sn) {
            model->removeRow(row);
            return true;
        }
    }
    return false;
}

}  // namespace tablerows
