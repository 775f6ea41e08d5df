#pragma once

#include <QMetaObject>
#include <QObject>
#include <QPointer>

#include <functional>
#include <utility>

// The record an editor is changing. It belongs to its table row, and a reload or a delete frees
// it while the editor may still hold it; the pointer then goes null and `lost` runs at once, so
// the editor can show that its next save inserts.
template <typename Record>
class EditedRecord
{
public:
    explicit EditedRecord(std::function<void()> lost)
        : m_lost(std::move(lost))
    {
    }
    ~EditedRecord() { QObject::disconnect(m_watch); }
    EditedRecord(const EditedRecord&) = delete;
    EditedRecord& operator=(const EditedRecord&) = delete;

    Record* get() const { return m_record.data(); }

    void set(Record* record)
    {
        QObject::disconnect(m_watch);
        m_watch = {};
        m_record = record;
        if (record)
            m_watch = QObject::connect(record, &QObject::destroyed, [this] {
                m_watch = {};
                m_lost();
            });
    }
    void clear() { set(nullptr); }
    // Ends the edit as if the record had gone, at once.
    void drop()
    {
        clear();
        m_lost();
    }

private:
    QPointer<Record> m_record;
    QMetaObject::Connection m_watch;
    std::function<void()> m_lost;
};
