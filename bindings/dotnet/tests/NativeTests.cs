// The 15 declarations of NativeMethods: compared with quelbrin.h, and each export called with
// the values it passes checked where they arrive (in the simulated module) and the values it
// writes checked where they land (out and ref variables, arrays).
using System;
using System.Collections.Generic;
using System.IO;
using System.Linq;
using System.Reflection;
using System.Runtime.InteropServices;
using System.Text.RegularExpressions;
using NUnit.Framework;

namespace Quelbrin.Tests
{
    [TestFixture]
    public class DeclarationTests
    {
        private static string Header()
        {
            string path = Environment.GetEnvironmentVariable("QUELBRIN_HEADER");
            Assert.IsNotNull(path, "QUELBRIN_HEADER names quelbrin.h");
            return File.ReadAllText(path);
        }

        // How a C type of quelbrin.h is declared in C#: the width, and for a pointer whether
        // the call only writes (out) or reads and writes (ref) the caller's variable, or
        // writes an array.
        private static string Expected(string function, string cType, string name)
        {
            switch (cType)
            {
                case "void": return "Void";
                case "int16_t": return "Int16";
                case "uint16_t": return "UInt16";
                case "uint32_t": return "UInt32";
                case "uint8_t": return "Byte";
                case "int32_t": return "Int32";
                case "uint8_t*": return "out Byte";
                case "int32_t*":
                    if (function == "Quelbrin_Data_Get" && name == "Data") return "[Out] Int32[]";
                    if (function == "Quelbrin_Data_Get" && name == "Length") return "ref Int32";
                    return "out Int32";
            }
            Assert.Fail("{0}: no C# form known for {1} {2}", function, cType, name);
            return null;
        }

        private static string Declared(Type type, ParameterInfo parameter)
        {
            Type t = type.IsByRef ? type.GetElementType() : type;
            string name = t.IsArray ? t.GetElementType().Name + "[]" : t.Name;
            if (type.IsByRef) return (parameter.IsOut ? "out " : "ref ") + name;
            if (parameter != null && parameter.IsOut) return "[Out] " + name;
            return name;
        }

        [Test]
        public void EveryExportIsDeclaredWithTheHeadersWidthsAndDirections()
        {
            string text = Regex.Replace(Header(), @"\s+", " ");
            var prototypes = Regex.Matches(text, @"QUELBRIN_API (\w+) QUELBRIN_CALL (Quelbrin_\w+)\(([^)]*)\);");
            Assert.AreEqual(15, prototypes.Count, "prototypes in quelbrin.h");

            MethodInfo[] methods = typeof(NativeMethods).GetMethods(BindingFlags.Public | BindingFlags.Static);
            Assert.AreEqual(15, methods.Length, "declarations in NativeMethods");
            foreach (Match p in prototypes)
            {
                string function = p.Groups[2].Value;
                MethodInfo m = methods.SingleOrDefault(x => x.Name == function);
                Assert.IsNotNull(m, function + " is not declared");

                var import = (DllImportAttribute)m.GetCustomAttributes(typeof(DllImportAttribute), false).Single();
                Assert.AreEqual("QUELBRIN.dll", import.Value, function);
                Assert.AreEqual(CallingConvention.StdCall, import.CallingConvention, function);
                Assert.IsTrue(import.ExactSpelling, function);

                Assert.AreEqual(Expected(function, p.Groups[1].Value, null), Declared(m.ReturnType, null),
                                function + " result");
                var cParams = p.Groups[3].Value.Trim() == "void" ? new string[0]
                              : p.Groups[3].Value.Split(',').Select(s => s.Trim()).ToArray();
                ParameterInfo[] ps = m.GetParameters();
                Assert.AreEqual(cParams.Length, ps.Length, function + " arguments");
                for (int i = 0; i < ps.Length; ++i)
                {
                    Match c = Regex.Match(cParams[i], @"^(\w+\*?) ?(\w+)$");
                    Assert.IsTrue(c.Success, cParams[i]);
                    string cType = c.Groups[1].Value, name = c.Groups[2].Value;
                    Assert.AreEqual(Expected(function, cType, name), Declared(ps[i].ParameterType, ps[i]),
                                    function + " argument " + name);
                }
            }
        }

        // What the .NET Framework 4 needs to load the assembly into a 32-bit or a 64-bit
        // process: the version 4 runtime, framework assemblies of version 4.0, no native code.
        [Test]
        public void TheAssemblyIsAnyCpuForTheFramework4()
        {
            Assembly binding = typeof(NativeMethods).Assembly;
            Assert.AreEqual("Quelbrin.Net", binding.GetName().Name);
            Assert.AreEqual("v4.0.30319", binding.ImageRuntimeVersion);
            PortableExecutableKinds kind;
            ImageFileMachine machine;
            binding.ManifestModule.GetPEKind(out kind, out machine);
            Assert.AreEqual(PortableExecutableKinds.ILOnly, kind);
            Assert.AreEqual(ImageFileMachine.I386, machine);
            foreach (AssemblyName reference in binding.GetReferencedAssemblies())
            {
                CollectionAssert.Contains(new[] { "mscorlib", "System", "System.Core" }, reference.Name);
                Assert.AreEqual(new Version(4, 0, 0, 0), reference.Version, reference.Name);
            }
        }

        [Test]
        public void ResultCodesAndTextsAreThoseOfTheHeader()
        {
            string header = Header();
            var values = new Dictionary<string, ushort>();
            foreach (Match d in Regex.Matches(header, @"#define QUELBRIN_ERR_(\w+) (\d+)"))
                values[d.Groups[1].Value] = ushort.Parse(d.Groups[2].Value);
            var texts = new Dictionary<string, string>();
            foreach (Match c in Regex.Matches(header, @"case QUELBRIN_ERR_(\w+): return ""([^""]*)"";"))
                texts[c.Groups[1].Value] = c.Groups[2].Value;

            CollectionAssert.AreEquivalent(values.Values.ToArray(),
                                           Enum.GetValues(typeof(ResultCode)).Cast<ResultCode>().Select(v => (ushort)v).ToArray());
            foreach (var entry in values)
            {
                // QUELBRIN_ERR_NO_DEVICE is ResultCode.NoDevice.
                string pascal = string.Concat(entry.Key.Split('_').Select(w => w.Substring(0, 1) + w.Substring(1).ToLowerInvariant()));
                Assert.AreEqual(entry.Value, (ushort)(ResultCode)Enum.Parse(typeof(ResultCode), pascal), entry.Key);
                Assert.AreEqual(texts[entry.Key], Results.Text((ResultCode)entry.Value), entry.Key);
            }
            Assert.AreEqual("unknown result code", Results.Text((ResultCode)7));
            StringAssert.Contains(string.Format("0x{0:X8}u", Results.StatusNoMemory), header);
        }
    }

    [TestFixture]
    public class ExportTests
    {
        private const short Id = 0;
        private int module;

        [SetUp]
        public void Open()
        {
            Sim.qsim_reset();
            Assert.AreEqual(0u, NativeMethods.Quelbrin_Load());
            module = Sim.Plug("id=0,rate=manual,ch0=counter,ch1=counter")[0];
            Sim.WaitFor(() => NativeMethods.Quelbrin_Chk(Id) == 0, "module 0 is present");
        }

        [TearDown]
        public void Close()
        {
            NativeMethods.Quelbrin_Unload();
            Sim.qsim_reset();
            Assert.AreEqual(0, Sim.qsim_live_threads(), "a worker was never waited for");
        }

        [Test]
        public void AClosedLibraryAnswersNotLoadedAndWritesNothing()
        {
            NativeMethods.Quelbrin_Unload();
            const byte b = 0x77;
            const int i = -7;
            byte v = b, t1 = b, t2 = b, state = b, overrun = b;
            int l0 = i, l1 = i, f0 = i, f1 = i, length = 4;
            var data = new[] { i, i, i, i };
            var results = new[]
            {
                NativeMethods.Quelbrin_Chk(Id),
                NativeMethods.Quelbrin_Dio_Read(Id, out v),
                NativeMethods.Quelbrin_Dio_Write(Id, 1),
                NativeMethods.Quelbrin_Clock_Select(Id, 0, 7, 0),
                NativeMethods.Quelbrin_ThLevel_Set(Id, 100, 0),
                NativeMethods.Quelbrin_InputType(Id, 0, 0),
                NativeMethods.Quelbrin_CheckInputType(Id, out t1, out t2),
                NativeMethods.Quelbrin_Trigger(Id),
                NativeMethods.Quelbrin_Adc_Start(Id, 0, 0, 0, 0, 0),
                NativeMethods.Quelbrin_Adc_Stop(Id),
                NativeMethods.Quelbrin_Status_Get(Id, out state, out overrun),
                NativeMethods.Quelbrin_Data_Get(Id, 0, data, ref length),
                NativeMethods.Quelbrin_Length(Id, out l0, out l1, out f0, out f1),
            };
            CollectionAssert.AreEqual(Enumerable.Repeat((ushort)ResultCode.NotLoaded, 13).ToArray(), results);
            CollectionAssert.AreEqual(new[] { b, b, b, b, b }, new[] { v, t1, t2, state, overrun });
            CollectionAssert.AreEqual(new[] { i, i, i, i, 4 }, new[] { l0, l1, f0, f1, length });
            CollectionAssert.AreEqual(new[] { i, i, i, i }, data);
        }

        [Test]
        public void LoadReturnsTheKitsWholeStatus()
        {
            NativeMethods.Quelbrin_Unload();
            Sim.qsim_fail_init(0x8000ABCDu);
            Assert.AreEqual(0x8000ABCDu, NativeMethods.Quelbrin_Load());
            Assert.AreEqual((ushort)ResultCode.NotLoaded, NativeMethods.Quelbrin_Chk(Id));
        }

        [TestCase((short)0, ResultCode.None)]
        [TestCase((short)5, ResultCode.NoDevice)]
        [TestCase((short)16, ResultCode.Param)]
        [TestCase((short)-1, ResultCode.Param)]
        public void ChkAnswersForTheId(short id, ResultCode expected)
        {
            Assert.AreEqual((ushort)expected, NativeMethods.Quelbrin_Chk(id));
        }

        [Test]
        public void DigitalBytesArriveWhole()
        {
            foreach (byte value in new byte[] { 0x00, 0x5A, 0x80, 0xFF })
            {
                Assert.AreEqual(0, Sim.qsim_set_dio_input(module, value));
                byte read;
                Assert.AreEqual(0, NativeMethods.Quelbrin_Dio_Read(Id, out read));
                Assert.AreEqual(value, read, "Quelbrin_Dio_Read");

                byte written = (byte)~value;
                Assert.AreEqual(0, NativeMethods.Quelbrin_Dio_Write(Id, written));
                Assert.AreEqual(written, Sim.State(module).DioOutput, "Quelbrin_Dio_Write");
            }
        }

        [Test]
        public void SettingsArriveInTheModuleAsPassed()
        {
            Assert.AreEqual(0, NativeMethods.Quelbrin_Clock_Select(Id, 3, 5, 2));
            QsimModuleState s = Sim.State(module);
            CollectionAssert.AreEqual(new byte[] { 0x08, 5, 2 }, new[] { s.ClockCode, s.ClockValue, s.ClockParam });
            Assert.AreEqual(0, NativeMethods.Quelbrin_Clock_Select(Id, 0, 199, 8));
            s = Sim.State(module);
            CollectionAssert.AreEqual(new byte[] { 0x01, 199, 8 }, new[] { s.ClockCode, s.ClockValue, s.ClockParam });

            // Levels above 32767 would turn negative in a 16-bit declaration.
            Assert.AreEqual(0, NativeMethods.Quelbrin_ThLevel_Set(Id, 65534, 3277));
            s = Sim.State(module);
            Assert.AreEqual(new[] { 65534, 3277 }, new[] { s.Level, s.Band });
            Assert.AreEqual((ushort)ResultCode.Param, NativeMethods.Quelbrin_ThLevel_Set(Id, 65535, 0));

            foreach (var types in new[] { new byte[] { 1, 0 }, new byte[] { 0, 1 } })
            {
                Assert.AreEqual(0, NativeMethods.Quelbrin_InputType(Id, types[0], types[1]));
                s = Sim.State(module);
                CollectionAssert.AreEqual(types, new[] { s.InputType0, s.InputType1 });
                byte t1 = 0x77, t2 = 0x77;
                Assert.AreEqual(0, NativeMethods.Quelbrin_CheckInputType(Id, out t1, out t2));
                CollectionAssert.AreEqual(types, new[] { t1, t2 });
            }

            Assert.AreEqual(0, NativeMethods.Quelbrin_Trigger(Id));
            QsimLogEntry last = LastWrite();
            Assert.AreEqual(Sim.CmdTrigger, last.Bytes[0]);
        }

        private QsimLogEntry LastWrite()
        {
            QsimLogEntry entry = default(QsimLogEntry);
            for (int i = Sim.qsim_log_count(module) - 1; i >= 0; --i)
            {
                Assert.AreEqual(0, Sim.qsim_log_get(module, i, out entry));
                if (entry.Pipe == Sim.PipeOut) return entry;
            }
            Assert.Fail("nothing was written to the module");
            return entry;
        }

        [Test]
        public void StartPassesCountsOptionAndSelection()
        {
            Assert.AreEqual(0, NativeMethods.Quelbrin_Adc_Start(Id, 1048576, 999, 3, 1, 0));
            QsimModuleState s = Sim.State(module);
            Assert.AreEqual(new object[] { 1048576u, 0u, (byte)3, (byte)1 },
                            new object[] { s.Count1, s.Count2, s.Option, s.CountSel });
            Assert.AreEqual(0, NativeMethods.Quelbrin_Adc_Stop(Id));

            Assert.AreEqual(0, NativeMethods.Quelbrin_Adc_Start(Id, 999, 654321, 2, 0, 1));
            s = Sim.State(module);
            Assert.AreEqual(new object[] { 0u, 654321u, (byte)2, (byte)0 },
                            new object[] { s.Count1, s.Count2, s.Option, s.CountSel });
            Assert.AreEqual(0, NativeMethods.Quelbrin_Adc_Stop(Id));
            Assert.AreEqual(0, Sim.qsim_live_threads(), "Quelbrin_Adc_Stop waits for the worker");
            Assert.AreEqual(0, Sim.State(module).StatusByte & 1, "the module was told to stop");
        }

        // Overrun is written only in state 2; the caller's byte keeps its value otherwise.
        [TestCase(0x00, 0, 0x77)]
        [TestCase(0x01, 1, 0x77)]
        [TestCase(0x03, 2, 0)]
        [TestCase(0x0B, 2, 1)]
        [TestCase(0x07, 2, 2)]
        [TestCase(0x0F, 2, 3)]
        public void StatusArrivesInBothOutputs(int statusByte, int state, int overrun)
        {
            Assert.AreEqual(0, Sim.qsim_force_status(module, statusByte));
            byte st = 0x77, ov = 0x77;
            Assert.AreEqual(0, NativeMethods.Quelbrin_Status_Get(Id, out st, out ov));
            Assert.AreEqual(new[] { state, overrun }, new[] { (int)st, (int)ov });
        }

        [Test]
        public void LengthWritesEachOutputInItsPlace()
        {
            Assert.AreEqual(0, NativeMethods.Quelbrin_Adc_Start(Id, 0, 0, 0, 0, 0));
            Assert.AreEqual(0, Sim.qsim_advance(module, 1000));
            int l0 = 0, l1 = 0, f0 = 0, f1 = 0;
            Sim.WaitFor(() => NativeMethods.Quelbrin_Length(Id, out l0, out l1, out f0, out f1) == 0 &&
                              l0 == 1000 && l1 == 1000, "1000 samples are waiting on each channel");
            var data = new int[400];
            int n = data.Length;
            Assert.AreEqual(0, NativeMethods.Quelbrin_Data_Get(Id, 1, data, ref n));
            Assert.AreEqual(400, n);
            // The worker sees these counts and computes the fill from them; the reads it then
            // makes find an empty FIFO, so the figures stay.
            Assert.AreEqual(0, Sim.qsim_force_counts(module, 524288, 104858));
            Sim.WaitFor(() => NativeMethods.Quelbrin_Length(Id, out l0, out l1, out f0, out f1) == 0 &&
                              f0 == 50 && f1 == 10, "the worker has seen the forced counts");
            Assert.AreEqual(new[] { 1000, 600, 50, 10 }, new[] { l0, l1, f0, f1 });
        }

        [Test]
        public void DataGetBringsTheCounterWholeAndWritesNoFurther()
        {
            const int count = 100000;
            Assert.AreEqual(0, NativeMethods.Quelbrin_Adc_Start(Id, 0, 0, 0, 0, 0));
            Assert.AreEqual(0, Sim.qsim_advance(module, count));
            int l0 = 0, l1 = 0, f0, f1;
            Sim.WaitFor(() => NativeMethods.Quelbrin_Length(Id, out l0, out l1, out f0, out f1) == 0 &&
                              l0 == count && l1 == count, "the samples are in the library");

            const int margin = 16;
            foreach (byte channel in new byte[] { 0, 1 })
            {
                var data = Enumerable.Repeat(-7, count + margin).ToArray();
                int n = 10;
                Assert.AreEqual(0, NativeMethods.Quelbrin_Data_Get(Id, channel, data, ref n));
                Assert.AreEqual(10, n, "as many as asked for");
                Assert.AreEqual(-7, data[10], "nothing past what was taken");

                n = count + margin;
                Assert.AreEqual(0, NativeMethods.Quelbrin_Data_Get(Id, channel, data, ref n));
                Assert.AreEqual(count - 10, n, "what was waiting");
                for (int i = 0; i < n; ++i)
                {
                    if (data[i] != (i + 10) % 65536)
                        Assert.Fail("channel {0} sample {1} is {2}", channel, i + 10, data[i]);
                }
                Assert.AreEqual(-7, data[n]);
            }
            Assert.AreEqual(0, NativeMethods.Quelbrin_Adc_Stop(Id));
        }
    }
}
