/*
 * Pins down the output of two percent-encoders that disagree on purpose. UrlEncode turns a space
 * into "+", escapes digits and ends at the first zero byte, while encodeComponent writes "%20",
 * keeps digits and "~", and carries on past a zero byte. Fixed rows cover chosen inputs for both,
 * and a loop checks UrlEncode against an independently built result for each single nonzero byte.
 */
#include "net/urlencode.h"

#include <QTest>

using quillo::net::encodeComponent;
using quillo::net::UrlEncode;

class TestUrlEncode : public QObject {
    Q_OBJECT

private slots:
    // Qt Test pairs a slot with the one of the same name plus "_data" and runs it once per row;
    // everyByte has no table and runs once.
    void sayEncoding_data();
    void sayEncoding();
    void everyByte();
    void componentEncoding_data();
    void componentEncoding();
};

void TestUrlEncode::sayEncoding_data()
{
    QTest::addColumn<QByteArray>("source");
    QTest::addColumn<QByteArray>("expected");

    QTest::newRow("empty") << QByteArray() << QByteArray();
    QTest::newRow("say line with digits") << QByteArray("<Guest42> hi 2")
                                          << QByteArray("%3CGuest%34%32%3E+hi+%32");
    QTest::newRow("three spaces") << QByteArray("   ") << QByteArray("+++");
    QTest::newRow("byte above 127") << QByteArray("\xE7") << QByteArray("%E7");
    // The length is passed because QByteArray would otherwise end the literal at its zero byte,
    // and the row would test plain "ab".
    QTest::newRow("stops at the zero byte") << QByteArray("ab\0cd", 5) << QByteArray("ab");
    QTest::newRow("zero byte first") << QByteArray("\0x", 2) << QByteArray();
    // Eight source bytes give 24 characters, three for each.
    QTest::newRow("all escaped is three times as long")
        << QByteArray("0~!'()\x01\xFF") << QByteArray("%30%7E%21%27%28%29%01%FF");
    QTest::newRow("kept punctuation") << QByteArray("*-.@_") << QByteArray("*-.@_");
    QTest::newRow("letters kept") << QByteArray("AZaz") << QByteArray("AZaz");
    // The neighbours of every kept range are escaped.
    QTest::newRow("neighbours of kept bytes")
        << QByteArray(")+,/?[^`{") << QByteArray("%29%2B%2C%2F%3F%5B%5E%60%7B");
    QTest::newRow("plus and percent escaped") << QByteArray("+%") << QByteArray("%2B%25");
    QTest::newRow("line breaks escaped") << QByteArray("a\r\nb") << QByteArray("a%0D%0Ab");
}

void TestUrlEncode::sayEncoding()
{
    QFETCH(QByteArray, source);
    QFETCH(QByteArray, expected);
    QCOMPARE(UrlEncode(source), expected);
}

// Every byte value: kept exactly when in the kept set, "+" for a space,
// otherwise "%" and two upper-case hex digits.
void TestUrlEncode::everyByte()
{
    const QByteArray kept = "*-.@ABCDEFGHIJKLMNOPQRSTUVWXYZ_abcdefghijklmnopqrstuvwxyz";
    // Starts at 1 because UrlEncode ends at a zero byte; the rows above cover that case.
    for (int value = 1; value < 256; ++value) {
        const QByteArray source(1, char(value));
        QByteArray expected;
        if (kept.contains(char(value)))
            expected = source;
        else if (value == ' ')
            expected = "+";
        else
            expected = '%' + QByteArray::number(value, 16).rightJustified(2, '0').toUpper();
        QCOMPARE(UrlEncode(source), expected);
    }
}

void TestUrlEncode::componentEncoding_data()
{
    QTest::addColumn<QByteArray>("value");
    QTest::addColumn<QByteArray>("expected");

    QTest::newRow("plain name unchanged") << QByteArray("lobby42") << QByteArray("lobby42");
    QTest::newRow("unreserved kept") << QByteArray("a-b.c_d~e") << QByteArray("a-b.c_d~e");
    // The space must come out as "%20" here, where UrlEncode would give "+".
    QTest::newRow("space and ampersand")
        << QByteArray("tea & cake") << QByteArray("tea%20%26%20cake");
    QTest::newRow("path and query bytes")
        << QByteArray("../x?y#z%") << QByteArray("..%2Fx%3Fy%23z%25");
    QTest::newRow("byte above 127") << QByteArray("\xE7") << QByteArray("%E7");
    QTest::newRow("zero byte escaped") << QByteArray("a\0b", 3) << QByteArray("a%00b");
    QTest::newRow("empty") << QByteArray() << QByteArray();
}

void TestUrlEncode::componentEncoding()
{
    // The names given to QFETCH must match the column names in the data slot, or the lookup fails
    // at run time.
    QFETCH(QByteArray, value);
    QFETCH(QByteArray, expected);
    QCOMPARE(encodeComponent(value), expected);
}

QTEST_GUILESS_MAIN(TestUrlEncode)
#include "test_urlencode.moc"
