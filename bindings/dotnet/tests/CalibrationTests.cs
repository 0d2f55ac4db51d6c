// Calibration: counts to values by gain, offset and a sensor's table held at its ends, and
// every value a capture cannot hold refused, as the quelbrin tool refuses it.
using System;
using NUnit.Framework;

namespace Quelbrin.Tests
{
    [TestFixture]
    public class CalibrationTests
    {
        [Test]
        public void ValueIsTheTableOfTheLinearValueHeldAtItsEnds()
        {
            var volts = new Calibration(0.000305, -10, "V", null, "pressure");
            Assert.AreEqual(-10, volts.Value(0));
            Assert.AreEqual(0.000305 * 65535 - 10, volts.Value(65535), 1e-12);
            Assert.AreEqual("pressure", volts.Name);
            // 0.5 x count through 0 -> 0, 10 -> 100, 20 -> 120.
            var sensor = new Calibration(0.5, 0, "degC", new[] {
                new CalibrationPoint(0, 0), new CalibrationPoint(10, 100), new CalibrationPoint(20, 120) });
            CollectionAssert.AreEqual(new double[] { 0, 0, 50, 100, 110, 120, 120 },
                                      sensor.Values(new[] { -4, 0, 10, 20, 30, 40, 60 }));
        }

        [TestCase(0.0, 0.0, "V", "", "the gain must be finite and not 0")]
        [TestCase(double.NaN, 0.0, "V", "", "the gain must be finite")]
        [TestCase(1.0, double.PositiveInfinity, "V", "", "the offset must be finite")]
        [TestCase(1.0, 0.0, "", "", "the unit must be 1 to 32 bytes")]
        [TestCase(1.0, 0.0, "uuuuuuuuuuuuuuuuuuuuuuuuuuuuuuuuu", "", "the unit must be 1 to 32 bytes")]
        [TestCase(1.0, 0.0, "V", "a,b", "the name holds")]
        [TestCase(1.0, 0.0, "V", "lone surrogate", "the name is not UTF-8")]
        [TestCase(1.0, 0.0, "V", "one point", "a table holds 2 to 64 points")]
        [TestCase(1.0, 0.0, "V", "out of order", "point 3 of the table is out of order")]
        [TestCase(1.0, 0.0, "V", "not finite", "point 2 of the table is not finite")]
        public void RefusesWhatACaptureCannotHold(double gain, double offset, string unit, string what,
                                                  string message)
        {
            CalibrationPoint[] table = null;
            string name = what;
            if (what == "one point") table = new[] { new CalibrationPoint(0, 1) };
            if (what == "out of order")
                table = new[] { new CalibrationPoint(0, 1), new CalibrationPoint(2, 2), new CalibrationPoint(2, 3) };
            if (what == "not finite")
                table = new[] { new CalibrationPoint(0, 1), new CalibrationPoint(2, double.NaN) };
            if (table != null || what == "") name = null;
            // Made here: an attribute's text would carry U+FFFD instead.
            if (what == "lone surrogate") name = new string((char)0xD800, 1);
            try
            {
                new Calibration(gain, offset, unit, table, name);
                Assert.Fail("accepted: " + message);
            }
            catch (ArgumentException e)
            {
                StringAssert.Contains(message, e.Message);
            }
        }
    }
}
