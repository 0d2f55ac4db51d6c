// Quelbrin.cs - the Quelbrin library (QUELBRIN.dll) for C#, VB.NET and every other .NET
// language, .NET Framework 4 and later.
//
// Two layers in one file:
//   NativeMethods   the 15 exports, declared exactly as quelbrin.h declares them; call them
//                   directly where a program wants the C interface as it is.
//   Session, Module, Acquisition
//                   a small layer over those 15 and nothing else: a session that closes the
//                   library when disposed, waiting for a module, typed settings, an
//                   acquisition that is stopped when disposed, a blocking read with a
//                   time-out, and exceptions that carry the result code and its meaning.
//
// Build it into Quelbrin.Net.dll with any C# compiler of .NET Framework 4:
//   csc /target:library /out:Quelbrin.Net.dll Quelbrin.cs
// The assembly is AnyCPU; the program decides the width of the process, and the process
// must match the library: a 32-bit program (csc /platform:x86) for the 32-bit QUELBRIN.dll,
// a 64-bit one (/platform:x64) for the 64-bit QUELBRIN.dll.
using System;
using System.Collections.Generic;
using System.Diagnostics;
using System.Runtime.InteropServices;
using Thread = System.Threading.Thread;

namespace Quelbrin
{
    /// <summary>The result codes of the 13 exports that take a device ID.</summary>
    public enum ResultCode : ushort
    {
        /// <summary>Success; for Quelbrin_Chk: a module with this ID is present.</summary>
        None = 0,
        /// <summary>The device ID is outside 0 to 15.</summary>
        Id = 1,
        /// <summary>The library is not open.</summary>
        NotLoaded = 2,
        /// <summary>No module with this ID is present.</summary>
        NoDevice = 6,
        /// <summary>A parameter is out of range (for Quelbrin_Chk: the ID).</summary>
        Param = 8,
        /// <summary>The USB exchange with the module failed.</summary>
        Transfer = 9,
        /// <summary>The acquisition could not be started (no worker thread).</summary>
        Thread = 99,
    }

    /// <summary>The 15 exports of QUELBRIN.dll, with the widths of quelbrin.h.</summary>
    /// <remarks>
    /// Every function uses the standard calling convention of 32-bit Windows libraries
    /// (stdcall; 64-bit Windows has one convention only). Outputs are written only when the
    /// result is ResultCode.None. On Mono, Quelbrin.Net.dll.config maps the library name to
    /// libquelbrin.so.
    /// </remarks>
    public static class NativeMethods
    {
        /// <summary>The library's module name.</summary>
        public const string LibraryName = "QUELBRIN.dll";

        /// <summary>Opens the library. 0 when open, else the nonzero status of what failed.</summary>
        [DllImport(LibraryName, CallingConvention = CallingConvention.StdCall, ExactSpelling = true)]
        public static extern uint Quelbrin_Load();

        /// <summary>Closes the library; stops every worker (the modules are not told).</summary>
        [DllImport(LibraryName, CallingConvention = CallingConvention.StdCall, ExactSpelling = true)]
        public static extern void Quelbrin_Unload();

        /// <summary>0: a module with this ID is present; 6 none; 2 closed; 8 ID outside 0..15.</summary>
        [DllImport(LibraryName, CallingConvention = CallingConvention.StdCall, ExactSpelling = true)]
        public static extern ushort Quelbrin_Chk(short id);

        /// <summary>Reads the digital input byte.</summary>
        [DllImport(LibraryName, CallingConvention = CallingConvention.StdCall, ExactSpelling = true)]
        public static extern ushort Quelbrin_Dio_Read(short id, out byte value);

        /// <summary>Writes the digital output byte.</summary>
        [DllImport(LibraryName, CallingConvention = CallingConvention.StdCall, ExactSpelling = true)]
        public static extern ushort Quelbrin_Dio_Write(short id, byte value);

        /// <summary>Selects the clock: type 0..5 with its value range; param 0..8.</summary>
        [DllImport(LibraryName, CallingConvention = CallingConvention.StdCall, ExactSpelling = true)]
        public static extern ushort Quelbrin_Clock_Select(short id, byte clockType, byte clockValue,
                                                          byte clockParam);

        /// <summary>Sets the threshold level (1..65534) and its band (0..3277).</summary>
        [DllImport(LibraryName, CallingConvention = CallingConvention.StdCall, ExactSpelling = true)]
        public static extern ushort Quelbrin_ThLevel_Set(short id, int level, int band);

        /// <summary>Sets the two input-type selections, each 0 or 1.</summary>
        [DllImport(LibraryName, CallingConvention = CallingConvention.StdCall, ExactSpelling = true)]
        public static extern ushort Quelbrin_InputType(short id, byte type1, byte type2);

        /// <summary>Reads the two input-type selections back from the module.</summary>
        [DllImport(LibraryName, CallingConvention = CallingConvention.StdCall, ExactSpelling = true)]
        public static extern ushort Quelbrin_CheckInputType(short id, out byte type1, out byte type2);

        /// <summary>Issues the trigger command.</summary>
        [DllImport(LibraryName, CallingConvention = CallingConvention.StdCall, ExactSpelling = true)]
        public static extern ushort Quelbrin_Trigger(short id);

        /// <summary>Starts an acquisition. countSel 1 sends count1 (1..1048576), countSel 0
        /// sends count2 (0..1048576, 0 = continuous); option 0..3; channelMode 0 both
        /// channels, 1 channel 0 only.</summary>
        [DllImport(LibraryName, CallingConvention = CallingConvention.StdCall, ExactSpelling = true)]
        public static extern ushort Quelbrin_Adc_Start(short id, int count1, int count2, byte option,
                                                       byte countSel, byte channelMode);

        /// <summary>Tells the module to stop and waits until the worker has ended.</summary>
        [DllImport(LibraryName, CallingConvention = CallingConvention.StdCall, ExactSpelling = true)]
        public static extern ushort Quelbrin_Adc_Stop(short id);

        /// <summary>State 0 idle, 1 started and waiting, 2 acquiring; overrun (bit 0 channel
        /// 0, bit 1 channel 1) is written only with state 2.</summary>
        [DllImport(LibraryName, CallingConvention = CallingConvention.StdCall, ExactSpelling = true)]
        public static extern ushort Quelbrin_Status_Get(short id, out byte state, out byte overrun);

        /// <summary>Takes up to length samples of channel 0 or 1 into data and sets length to
        /// how many it took. length must not exceed data.Length: the library writes that many.</summary>
        [DllImport(LibraryName, CallingConvention = CallingConvention.StdCall, ExactSpelling = true)]
        public static extern ushort Quelbrin_Data_Get(short id, byte channel, [Out] int[] data,
                                                      ref int length);

        /// <summary>Samples waiting in the library per channel, and the module's fill (0..100 %).</summary>
        [DllImport(LibraryName, CallingConvention = CallingConvention.StdCall, ExactSpelling = true)]
        public static extern ushort Quelbrin_Length(short id, out int length0, out int length1,
                                                    out int fill0, out int fill1);
    }

    /// <summary>Limits and texts that belong to the library's interface.</summary>
    public static class Results
    {
        /// <summary>Quelbrin_Load's status when memory for the library's state cannot be had.
        /// Any other nonzero status is the USB kit's own.</summary>
        public const uint StatusNoMemory = 0xC0000017u;

        /// <summary>What a result code means, in a few words (the texts of quelbrin.h).</summary>
        public static string Text(ResultCode code)
        {
            switch (code)
            {
                case ResultCode.None: return "success";
                case ResultCode.Id: return "device ID outside 0 to 15";
                case ResultCode.NotLoaded: return "library not open (call Quelbrin_Load first)";
                case ResultCode.NoDevice: return "no module with this ID is present";
                case ResultCode.Param: return "parameter out of range";
                case ResultCode.Transfer: return "USB exchange with the module failed";
                case ResultCode.Thread: return "acquisition could not be started";
                default: return "unknown result code";
            }
        }
    }

    /// <summary>Base of every exception the layer raises.</summary>
    public class QuelbrinException : Exception
    {
        /// <summary>An error the layer detects itself.</summary>
        public QuelbrinException(string message) : base(message) { }
        /// <summary>An error the runtime reported first (inner).</summary>
        public QuelbrinException(string message, Exception inner) : base(message, inner) { }
    }

    /// <summary>An export answered a nonzero result code.</summary>
    public class ResultException : QuelbrinException
    {
        /// <summary>The result code.</summary>
        public ResultCode Code { get; private set; }
        /// <summary>The export that answered it.</summary>
        public string Function { get; private set; }
        /// <summary>The device ID the call was made for; -1 when waiting for any module.</summary>
        public int Id { get; private set; }
        /// <summary>What the code means, in a few words.</summary>
        public string ResultText { get { return Results.Text(Code); } }

        /// <summary>The message names the function, the ID, the arguments (detail) and the
        /// code with its meaning.</summary>
        public ResultException(ResultCode code, string function, int id, string detail)
            : this(code, function, id, string.Format("{0} (Id {1}{2}): result {3}, {4}", function, id,
                                       string.IsNullOrEmpty(detail) ? "" : ", " + detail,
                                       (ushort)code, Results.Text(code)), true)
        {
        }

        internal ResultException(ResultCode code, string function, int id, string message, bool whole)
            : base(message)
        {
            Code = code;
            Function = function;
            Id = id;
        }
    }

    /// <summary>Quelbrin_Load answered a nonzero status; the library stays closed.</summary>
    public class LoadException : QuelbrinException
    {
        /// <summary>The status: Results.StatusNoMemory, or the USB kit's own.</summary>
        public uint Status { get; private set; }

        /// <summary>For Quelbrin_Load's nonzero status.</summary>
        public LoadException(uint status)
            : base(string.Format("Quelbrin_Load failed with status 0x{0:X8}{1}", status,
                                 status == Results.StatusNoMemory ? " (not enough memory)"
                                                                  : " (the USB kit's status)"))
        {
            Status = status;
        }
    }

    /// <summary>Fewer samples than asked for arrived in time; those that did are kept.</summary>
    public class ReadTimeoutException : QuelbrinException
    {
        /// <summary>How many samples arrived (in the caller's buffer, or in Samples).</summary>
        public int Received { get; private set; }
        /// <summary>The samples that arrived, for the reads that return an array; else null.</summary>
        public int[] Samples { get; private set; }

        /// <summary>Made by the blocking reads.</summary>
        public ReadTimeoutException(string message, int received, int[] samples) : base(message)
        {
            Received = received;
            Samples = samples;
        }
    }

    /// <summary>The module or the library lost samples of the channel being read.</summary>
    public class SamplesLostException : QuelbrinException
    {
        /// <summary>The channel that lost samples.</summary>
        public int Channel { get; private set; }
        /// <summary>How many samples were read before the loss was seen.</summary>
        public int Received { get; private set; }
        /// <summary>Those samples, for the reads that return an array; else null.</summary>
        public int[] Samples { get; private set; }

        /// <summary>Made by the blocking reads.</summary>
        public SamplesLostException(string message, int channel, int received, int[] samples)
            : base(message)
        {
            Channel = channel;
            Received = received;
            Samples = samples;
        }
    }

    /// <summary>A module's acquisition state.</summary>
    public enum AcquisitionState : byte
    {
        /// <summary>Not acquiring.</summary>
        Idle = 0,
        /// <summary>Started, waiting for its trigger or threshold.</summary>
        Waiting = 1,
        /// <summary>Taking samples.</summary>
        Acquiring = 2,
    }

    /// <summary>Which channels an acquisition takes.</summary>
    public enum ChannelMode : byte
    {
        /// <summary>Channels 0 and 1.</summary>
        Both = 0,
        /// <summary>Channel 0 only; channel 1 receives nothing.</summary>
        Channel0Only = 1,
    }

    /// <summary>When a started acquisition begins to take samples.</summary>
    public enum StartOption : byte
    {
        /// <summary>At once.</summary>
        Immediate = 0,
        /// <summary>On the trigger command (Module.Trigger).</summary>
        Trigger = 1,
        /// <summary>When the signal crosses the threshold level.</summary>
        Threshold = 2,
        /// <summary>On whichever of the two comes first.</summary>
        TriggerOrThreshold = 3,
    }

    /// <summary>Which of the start command's two count fields carries the count.</summary>
    public enum CountSelect : byte
    {
        /// <summary>The second field: 0 to 1,048,576, where 0 runs until stopped.</summary>
        Count2 = 0,
        /// <summary>The first field: 1 to 1,048,576.</summary>
        Count1 = 1,
    }

    /// <summary>What Module.Start sends.</summary>
    public sealed class AcquisitionSettings
    {
        /// <summary>The count, in the field CountSelect names; 0 with Count2 (the default)
        /// acquires until stopped.</summary>
        public int Count { get; set; }
        /// <summary>Which field carries Count.</summary>
        public CountSelect CountSelect { get; set; }
        /// <summary>When the acquisition begins to take samples.</summary>
        public StartOption Option { get; set; }
        /// <summary>Which channels are acquired.</summary>
        public ChannelMode Channels { get; set; }

        /// <summary>Continuous, both channels, at once.</summary>
        public AcquisitionSettings()
        {
            CountSelect = CountSelect.Count2;
            Option = StartOption.Immediate;
            Channels = ChannelMode.Both;
        }
    }

    /// <summary>A clock selection: type 0 to 5, a value whose range depends on the type
    /// (7..199, 0..19, 0..15, 0..11, 0, 0..24), and a parameter 0 to 8.</summary>
    public struct ClockSelection
    {
        /// <summary>The clock type, 0 to 5.</summary>
        public byte Type;
        /// <summary>The value, in the range of the type.</summary>
        public byte Value;
        /// <summary>The parameter, 0 to 8.</summary>
        public byte Param;

        /// <summary>A selection of the three bytes Quelbrin_Clock_Select sends.</summary>
        public ClockSelection(byte type, byte value, byte param)
        {
            Type = type;
            Value = value;
            Param = param;
        }
    }

    /// <summary>The two input-type selections, each 0 or 1.</summary>
    public struct InputTypes
    {
        /// <summary>The first selection.</summary>
        public byte Type1;
        /// <summary>The second selection.</summary>
        public byte Type2;

        /// <summary>Both selections.</summary>
        public InputTypes(byte type1, byte type2)
        {
            Type1 = type1;
            Type2 = type2;
        }
    }

    /// <summary>One point of a sensor's table: the linear value and the physical value it
    /// stands for.</summary>
    public struct CalibrationPoint
    {
        /// <summary>The linear value, gain x count + offset.</summary>
        public double From;
        /// <summary>The physical value it stands for.</summary>
        public double To;

        /// <summary>A point of the table.</summary>
        public CalibrationPoint(double from, double to)
        {
            From = from;
            To = to;
        }
    }

    /// <summary>How one channel's counts become a physical value, with the rules of the
    /// quelbrin tool's calibrations: value = table(gain x count + offset), or gain x count +
    /// offset without a table. A table holds 2 to 64 points, From strictly increasing, linear
    /// between them; below its first point and above its last the value is that point's To
    /// (it is not extrapolated). The unit (1 to 32 bytes of UTF-8) and the name (none, or 1
    /// to 64 bytes) hold no control character and none of , " [ ] (a CSV header names
    /// them). The constructor throws ArgumentException saying what is wrong.</summary>
    public sealed class Calibration
    {
        /// <summary>The most bytes of a unit.</summary>
        public const int UnitMax = 32;
        /// <summary>The most bytes of a name.</summary>
        public const int NameMax = 64;
        /// <summary>The fewest points of a table.</summary>
        public const int TableMin = 2;
        /// <summary>The most points of a table.</summary>
        public const int TableMax = 64;

        private readonly CalibrationPoint[] table;

        /// <summary>A scale; table and name may be null.</summary>
        public Calibration(double gain, double offset, string unit,
                           CalibrationPoint[] table = null, string name = null)
        {
            if (double.IsNaN(gain) || double.IsInfinity(gain) || gain == 0)
                throw new ArgumentException("calibration: the gain must be finite and not 0", "gain");
            if (double.IsNaN(offset) || double.IsInfinity(offset))
                throw new ArgumentException("calibration: the offset must be finite", "offset");
            CheckText(unit, UnitMax, "the unit", "unit");
            if (name != null) CheckText(name, NameMax, "the name", "name");
            var points = table ?? new CalibrationPoint[0];
            if (points.Length != 0 && (points.Length < TableMin || points.Length > TableMax))
                throw new ArgumentException("calibration: a table holds 2 to 64 points", "table");
            for (int i = 0; i < points.Length; i++)
            {
                if (double.IsNaN(points[i].From) || double.IsInfinity(points[i].From) ||
                    double.IsNaN(points[i].To) || double.IsInfinity(points[i].To))
                    throw new ArgumentException("calibration: point " + (i + 1) +
                                                " of the table is not finite", "table");
                if (i > 0 && !(points[i].From > points[i - 1].From))
                    throw new ArgumentException("calibration: point " + (i + 1) +
                                                " of the table is out of order", "table");
            }
            Gain = gain;
            Offset = offset;
            Unit = unit;
            Name = name;
            this.table = (CalibrationPoint[])points.Clone();
        }

        /// <summary>The gain, finite and not 0.</summary>
        public double Gain { get; private set; }
        /// <summary>The offset, finite.</summary>
        public double Offset { get; private set; }
        /// <summary>The unit: V, mV, degC, any text.</summary>
        public string Unit { get; private set; }
        /// <summary>The channel's name, or null.</summary>
        public string Name { get; private set; }
        /// <summary>A copy of the table; empty without one.</summary>
        public CalibrationPoint[] Table { get { return (CalibrationPoint[])table.Clone(); } }

        /// <summary>The value of one count (0 to 65535) in the unit.</summary>
        public double Value(double count)
        {
            double linear = Gain * count + Offset;
            if (table.Length == 0) return linear;
            if (linear <= table[0].From) return table[0].To;
            if (linear >= table[table.Length - 1].From) return table[table.Length - 1].To;
            int next = 1;
            while (table[next].From <= linear) next++;
            CalibrationPoint a = table[next - 1], b = table[next];
            return a.To + (b.To - a.To) * (linear - a.From) / (b.From - a.From);
        }

        /// <summary>The values of counts as a read gives them.</summary>
        public double[] Values(int[] counts)
        {
            if (counts == null) throw new ArgumentNullException("counts");
            var values = new double[counts.Length];
            for (int i = 0; i < counts.Length; i++) values[i] = Value(counts[i]);
            return values;
        }

        private static void CheckText(string text, int most, string what, string parameter)
        {
            if (text == null) throw new ArgumentNullException(parameter);
            int bytes;
            try
            {
                bytes = new System.Text.UTF8Encoding(false, true).GetByteCount(text);
            }
            catch (ArgumentException)
            {
                throw new ArgumentException("calibration: " + what + " is not UTF-8", parameter);
            }
            if (bytes == 0 || bytes > most)
                throw new ArgumentException("calibration: " + what + " must be 1 to " + most +
                                            " bytes", parameter);
            foreach (char c in text)
            {
                if (c < 0x20 || c == 0x7F || c == ',' || c == '"' || c == '[' || c == ']')
                    throw new ArgumentException("calibration: " + what +
                                                " holds a control character or one of , \" [ ]",
                                                parameter);
            }
        }
    }

    /// <summary>The acquisition state and, while acquiring, each channel's overrun flag.</summary>
    public struct AcquisitionStatus
    {
        /// <summary>Idle, waiting or acquiring.</summary>
        public AcquisitionState State;
        /// <summary>Channel 0 lost samples (reported only while acquiring).</summary>
        public bool Overrun0;
        /// <summary>Channel 1 lost samples (reported only while acquiring).</summary>
        public bool Overrun1;

        /// <summary>The overrun flag of channel 0 or 1.</summary>
        public bool Overrun(int channel)
        {
            return channel == 0 ? Overrun0 : channel == 1 && Overrun1;
        }
    }

    /// <summary>Samples waiting in the library per channel, and the module's own fill
    /// percentages (0 to 100) as the worker last saw them.</summary>
    public struct WaitingSamples
    {
        /// <summary>Samples of channel 0 waiting in the library.</summary>
        public int Samples0;
        /// <summary>Samples of channel 1 waiting in the library.</summary>
        public int Samples1;
        /// <summary>The module's fill of channel 0, percent.</summary>
        public int Fill0;
        /// <summary>The module's fill of channel 1, percent.</summary>
        public int Fill1;
    }

    /// <summary>An open library. The library holds one state per process: one session at a
    /// time. Open and dispose it while no other thread uses the library.</summary>
    public sealed class Session : IDisposable
    {
        /// <summary>Device IDs run from 0 to this bound, exclusive.</summary>
        public const int ModuleCount = 16;

        private static readonly object Gate = new object();
        private static Session current;
        // The acquisition each module has, so that a later start supersedes the earlier one
        // and disposing the session stops what runs.
        private readonly Acquisition[] running = new Acquisition[ModuleCount];
        private bool open = true;

        static Session()
        {
            // Unloading joins the acquisition workers; a process that ends with them running
            // leaves that to chance.
            AppDomain.CurrentDomain.ProcessExit += delegate
            {
                Session s = current;
                if (s != null) s.Dispose();
            };
        }

        private Session() { }

        /// <summary>Opens the library (Quelbrin_Load).</summary>
        /// <exception cref="LoadException">Quelbrin_Load answered a nonzero status.</exception>
        /// <exception cref="InvalidOperationException">A session is open already.</exception>
        /// <exception cref="QuelbrinException">The library or the USB kit it needs cannot be
        /// loaded, or has the other width; the inner exception says what the runtime saw.</exception>
        public static Session Open()
        {
            lock (Gate)
            {
                if (current != null)
                    throw new InvalidOperationException("the library is open already; dispose that session first");
                uint status;
                try
                {
                    status = NativeMethods.Quelbrin_Load();
                }
                catch (DllNotFoundException e)
                {
                    throw new QuelbrinException(NativeMethods.LibraryName + " or the USB kit it needs " +
                        "(WDAPI1021.dll) cannot be loaded: put both beside the program or on its DLL " +
                        "search path", e);
                }
                catch (BadImageFormatException e)
                {
                    throw new QuelbrinException(string.Format("{0} has the other width: a {1}-bit " +
                        "process needs the {1}-bit library", NativeMethods.LibraryName,
                        IntPtr.Size * 8), e);
                }
                if (status != 0) throw new LoadException(status);
                current = new Session();
                return current;
            }
        }

        /// <summary>True until the session is disposed.</summary>
        public bool IsOpen { get { return open; } }

        /// <summary>The IDs of the modules present now, ascending.</summary>
        public int[] PresentModules()
        {
            ThrowIfClosed();
            var ids = new List<int>();
            for (short id = 0; id < ModuleCount; ++id)
            {
                if (NativeMethods.Quelbrin_Chk(id) == 0) ids.Add(id);
            }
            return ids.ToArray();
        }

        /// <summary>The module with this device ID, without a look at whether it is present:
        /// its calls report what the library answers.</summary>
        public Module GetModule(int id)
        {
            ThrowIfClosed();
            if (id < short.MinValue || id > short.MaxValue)
                throw new ArgumentOutOfRangeException("id", id, "a device ID is a 16-bit integer");
            return new Module(this, (short)id);
        }

        /// <summary>Waits until a module with this ID is present. Modules appear a moment after
        /// the library opens, as the USB kit reports them.</summary>
        /// <exception cref="ResultException">NoDevice when none appeared in time; Param for an
        /// ID outside 0 to 15.</exception>
        public Module WaitForModule(int id, TimeSpan timeout)
        {
            Module module = GetModule(id);
            var clock = Stopwatch.StartNew();
            while (true)
            {
                ThrowIfClosed();
                var code = (ResultCode)NativeMethods.Quelbrin_Chk(module.Id);
                if (code == ResultCode.None) return module;
                if (code != ResultCode.NoDevice || clock.Elapsed >= timeout)
                    throw new ResultException(code, "Quelbrin_Chk", id,
                        code == ResultCode.NoDevice ? "waited " + timeout.TotalSeconds + " s" : null);
                Thread.Sleep(5);
            }
        }

        /// <summary>Waits until any module is present and returns the lowest ID present.</summary>
        /// <exception cref="ResultException">NoDevice when none appeared in time.</exception>
        public Module WaitForAnyModule(TimeSpan timeout)
        {
            var clock = Stopwatch.StartNew();
            while (true)
            {
                int[] ids = PresentModules();
                if (ids.Length > 0) return GetModule(ids[0]);
                if (clock.Elapsed >= timeout)
                    throw new ResultException(ResultCode.NoDevice, "Quelbrin_Chk", -1, string.Format(
                        "no module appeared within {0} s (Quelbrin_Chk of every Id 0 to 15: result 6, {1})",
                        timeout.TotalSeconds, Results.Text(ResultCode.NoDevice)), true);
                Thread.Sleep(5);
            }
        }

        /// <summary>Stops the acquisitions started through this session (the modules are told
        /// to stop), then closes the library (Quelbrin_Unload). Does nothing the second time.</summary>
        public void Dispose()
        {
            lock (Gate)
            {
                if (!open) return;
                Acquisition[] started;
                lock (running) started = (Acquisition[])running.Clone();
                foreach (Acquisition a in started)
                {
                    if (a != null) a.Dispose();
                }
                NativeMethods.Quelbrin_Unload();
                open = false;
                if (current == this) current = null;
            }
        }

        internal void ThrowIfClosed()
        {
            if (!open) throw new ObjectDisposedException("Quelbrin.Session", "this library session is closed");
        }

        internal void Register(Acquisition acquisition, short id)
        {
            Acquisition earlier;
            lock (running)
            {
                earlier = running[id];
                running[id] = acquisition;
            }
            // The library has stopped the earlier worker already; that object must not stop
            // the new acquisition later.
            if (earlier != null) earlier.Supersede();
        }

        internal void Forget(Acquisition acquisition, short id)
        {
            lock (running)
            {
                if (running[id] == acquisition) running[id] = null;
            }
        }
    }

    /// <summary>One module, addressed by its device ID. Every method makes one call of the
    /// library and raises ResultException for a nonzero result. Methods may be called from
    /// any thread; start and stop one module from one thread at a time.</summary>
    public sealed class Module
    {
        private readonly Session session;

        /// <summary>The device ID.</summary>
        public short Id { get; private set; }

        internal Module(Session session, short id)
        {
            this.session = session;
            Id = id;
        }

        internal Session Session { get { return session; } }

        internal void Check(string function, ushort code, string detail = null)
        {
            if (code != 0) throw new ResultException((ResultCode)code, function, Id, detail);
        }

        internal void CheckOpen() { session.ThrowIfClosed(); }

        /// <summary>Is the module present now (Quelbrin_Chk)?</summary>
        public bool IsPresent
        {
            get
            {
                CheckOpen();
                ushort code = NativeMethods.Quelbrin_Chk(Id);
                if (code == (ushort)ResultCode.NoDevice) return false;
                Check("Quelbrin_Chk", code);
                return true;
            }
        }

        /// <summary>Selects the clock (Quelbrin_Clock_Select).</summary>
        public void SelectClock(ClockSelection clock)
        {
            CheckOpen();
            Check("Quelbrin_Clock_Select",
                  NativeMethods.Quelbrin_Clock_Select(Id, clock.Type, clock.Value, clock.Param),
                  string.Format("ClockType={0}, ClockValue={1}, ClockParam={2}", clock.Type,
                                clock.Value, clock.Param));
        }

        /// <summary>Sets the threshold level (1 to 65,534) and its band (0 to 3,277).</summary>
        public void SetThreshold(int level, int band)
        {
            CheckOpen();
            Check("Quelbrin_ThLevel_Set", NativeMethods.Quelbrin_ThLevel_Set(Id, level, band),
                  string.Format("Level={0}, Band={1}", level, band));
        }

        /// <summary>Sets the two input-type selections (Quelbrin_InputType).</summary>
        public void SetInputTypes(InputTypes types)
        {
            CheckOpen();
            Check("Quelbrin_InputType", NativeMethods.Quelbrin_InputType(Id, types.Type1, types.Type2),
                  string.Format("Type1={0}, Type2={1}", types.Type1, types.Type2));
        }

        /// <summary>The two input-type selections, read back from the module.</summary>
        public InputTypes GetInputTypes()
        {
            CheckOpen();
            byte a, b;
            Check("Quelbrin_CheckInputType", NativeMethods.Quelbrin_CheckInputType(Id, out a, out b));
            return new InputTypes(a, b);
        }

        /// <summary>The digital input byte.</summary>
        public byte ReadDigital()
        {
            CheckOpen();
            byte value;
            Check("Quelbrin_Dio_Read", NativeMethods.Quelbrin_Dio_Read(Id, out value));
            return value;
        }

        /// <summary>Writes the digital output byte.</summary>
        public void WriteDigital(byte value)
        {
            CheckOpen();
            Check("Quelbrin_Dio_Write", NativeMethods.Quelbrin_Dio_Write(Id, value),
                  "Value=" + value);
        }

        /// <summary>Sends the trigger command.</summary>
        public void Trigger()
        {
            CheckOpen();
            Check("Quelbrin_Trigger", NativeMethods.Quelbrin_Trigger(Id));
        }

        /// <summary>The acquisition state and the overrun flags, asked of the module.</summary>
        public AcquisitionStatus GetStatus()
        {
            CheckOpen();
            byte state, overrun = 0;
            Check("Quelbrin_Status_Get", NativeMethods.Quelbrin_Status_Get(Id, out state, out overrun));
            var status = new AcquisitionStatus { State = (AcquisitionState)state };
            if (status.State == AcquisitionState.Acquiring)
            {
                status.Overrun0 = (overrun & 1) != 0;
                status.Overrun1 = (overrun & 2) != 0;
            }
            return status;
        }

        /// <summary>Samples waiting in the library and the module's fill (Quelbrin_Length);
        /// nothing is sent to the module.</summary>
        public WaitingSamples GetWaiting()
        {
            CheckOpen();
            var w = new WaitingSamples();
            Check("Quelbrin_Length", NativeMethods.Quelbrin_Length(Id, out w.Samples0, out w.Samples1,
                                                                    out w.Fill0, out w.Fill1));
            return w;
        }

        /// <summary>Starts an acquisition with the default settings: both channels, at once,
        /// until stopped.</summary>
        public Acquisition Start()
        {
            return Start(new AcquisitionSettings());
        }

        /// <summary>Starts an acquisition (Quelbrin_Adc_Start). Samples of the previous one
        /// that were not read are discarded; an acquisition still running on this module is
        /// stopped first. Dispose the result to stop it.</summary>
        /// <exception cref="ResultException">Param: a setting out of range, nothing sent.
        /// Thread: no worker could be started; the module has been told to stop again.</exception>
        public Acquisition Start(AcquisitionSettings settings)
        {
            if (settings == null) throw new ArgumentNullException("settings");
            CheckOpen();
            int count1 = settings.CountSelect == CountSelect.Count1 ? settings.Count : 0;
            int count2 = settings.CountSelect == CountSelect.Count1 ? 0 : settings.Count;
            ushort code = NativeMethods.Quelbrin_Adc_Start(Id, count1, count2, (byte)settings.Option,
                                                           (byte)settings.CountSelect,
                                                           (byte)settings.Channels);
            string detail = string.Format("Count1={0}, Count2={1}, Option={2}, CountSel={3}, " +
                                          "ChannelMode={4}", count1, count2, (byte)settings.Option,
                                          (byte)settings.CountSelect, (byte)settings.Channels);
            if (code == (ushort)ResultCode.Thread)
            {
                // The module was told to start but no worker takes its samples.
                NativeMethods.Quelbrin_Adc_Stop(Id);
            }
            Check("Quelbrin_Adc_Start", code, detail);
            var acquisition = new Acquisition(this, settings);
            session.Register(acquisition, Id);
            return acquisition;
        }
    }

    /// <summary>A running acquisition of one module. Disposing it stops it.</summary>
    public sealed class Acquisition : IDisposable
    {
        /// <summary>Samples each channel's ring in the library holds; a full ring drops what
        /// follows.</summary>
        public const int RingCapacity = 2097152;
        /// <summary>The largest count of a start.</summary>
        public const int MaxCount = 1048576;
        private const int ScratchSamples = 65536;

        private readonly object gate = new object();
        private bool stopped;
        private bool disposed;

        /// <summary>The module acquiring.</summary>
        public Module Module { get; private set; }
        /// <summary>The settings it was started with.</summary>
        public AcquisitionSettings Settings { get; private set; }
        /// <summary>How long the blocking reads pause between looks at the library.</summary>
        public TimeSpan PollInterval { get; set; }

        internal Acquisition(Module module, AcquisitionSettings settings)
        {
            Module = module;
            Settings = new AcquisitionSettings
            {
                Count = settings.Count,
                CountSelect = settings.CountSelect,
                Option = settings.Option,
                Channels = settings.Channels,
            };
            PollInterval = TimeSpan.FromMilliseconds(2);
        }

        /// <summary>True once stopped (by Stop, Dispose, or a later start on the module).</summary>
        public bool IsStopped { get { lock (gate) return stopped; } }

        /// <summary>The module's acquisition state and overrun flags.</summary>
        public AcquisitionStatus Status { get { return Module.GetStatus(); } }

        /// <summary>Tells the module to stop and waits until the library's worker has ended
        /// (Quelbrin_Adc_Stop). Samples already taken in stay readable until the next start.
        /// On a ResultException nothing changed and Stop may be called again.</summary>
        public void Stop()
        {
            lock (gate)
            {
                ThrowIfDisposed();
                if (stopped) return;
                Module.CheckOpen();
                Module.Check("Quelbrin_Adc_Stop", NativeMethods.Quelbrin_Adc_Stop(Module.Id));
                stopped = true;
            }
            Module.Session.Forget(this, Module.Id);
        }

        /// <summary>Stops the acquisition if it still runs; never throws. A program that must
        /// know whether the module took the stop calls Stop first.</summary>
        public void Dispose()
        {
            lock (gate)
            {
                if (disposed) return;
                disposed = true;
                if (!stopped && Module.Session.IsOpen)
                {
                    // A module that is gone or does not answer ends its worker by itself, and
                    // closing the session joins it.
                    NativeMethods.Quelbrin_Adc_Stop(Module.Id);
                }
                stopped = true;
            }
            Module.Session.Forget(this, Module.Id);
        }

        internal void Supersede()
        {
            lock (gate) stopped = true;
        }

        /// <summary>Takes the samples of the channel that are waiting, up to count, into
        /// buffer from offset on; returns how many, possibly 0. Does not wait.</summary>
        public int ReadAvailable(int channel, int[] buffer, int offset, int count)
        {
            CheckRead(channel, buffer, offset, count);
            int[] scratch = null;
            return Take((byte)channel, buffer, offset, count, ref scratch);
        }

        /// <summary>Takes exactly count samples of the channel, waiting for them as they
        /// arrive, and returns them (values 0 to 65535).</summary>
        /// <exception cref="ReadTimeoutException">Fewer arrived within the time-out; Data holds
        /// those that did.</exception>
        /// <exception cref="SamplesLostException">The module reported an overrun on the channel
        /// or its ring in the library is full, unless tolerateLoss.</exception>
        public int[] Read(int channel, int count, TimeSpan timeout, bool tolerateLoss = false)
        {
            if (count < 0) throw new ArgumentOutOfRangeException("count", count, "cannot be negative");
            var data = new int[count];
            try
            {
                Read(channel, data, 0, count, timeout, tolerateLoss);
            }
            catch (ReadTimeoutException e)
            {
                throw new ReadTimeoutException(e.Message, e.Received, Trimmed(data, e.Received));
            }
            catch (SamplesLostException e)
            {
                throw new SamplesLostException(e.Message, e.Channel, e.Received, Trimmed(data, e.Received));
            }
            return data;
        }

        /// <summary>Takes exactly count samples of the channel into buffer from offset on,
        /// waiting for them as they arrive. The exceptions of Read(channel, count, timeout)
        /// say in Received how many were written.</summary>
        public void Read(int channel, int[] buffer, int offset, int count, TimeSpan timeout,
                         bool tolerateLoss = false)
        {
            CheckRead(channel, buffer, offset, count);
            var clock = Stopwatch.StartNew();
            int got = 0;
            int[] scratch = null;
            while (true)
            {
                // Looked at before the take, since taking drains a full ring, and once more
                // after the last take, so that a loss while it ran is not missed.
                bool lost = !tolerateLoss && Lost(channel);
                got += Take((byte)channel, buffer, offset + got, count - got, ref scratch);
                if (!lost && got >= count && !tolerateLoss) lost = Lost(channel);
                if (lost)
                {
                    throw new SamplesLostException(string.Format("module {0}: channel {1} lost " +
                        "samples (after {2} of {3} read)", Module.Id, channel, got, count),
                        channel, got, null);
                }
                if (got >= count) return;
                if (clock.Elapsed >= timeout)
                {
                    throw new ReadTimeoutException(string.Format("module {0}: {1} of {2} samples " +
                        "of channel {3} arrived within {4} s", Module.Id, got, count, channel,
                        timeout.TotalSeconds), got, null);
                }
                Thread.Sleep(PollInterval);
            }
        }

        private bool Lost(int channel)
        {
            if (Module.GetStatus().Overrun(channel)) return true;
            // A full ring drops what follows, and its flag is reported only while the module
            // acquires: a ring at capacity counts as a loss too.
            WaitingSamples w = Module.GetWaiting();
            return (channel == 0 ? w.Samples0 : w.Samples1) >= RingCapacity;
        }

        private void CheckRead(int channel, int[] buffer, int offset, int count)
        {
            ThrowIfDisposed();
            if (channel != 0 && channel != 1)
                throw new ArgumentOutOfRangeException("channel", channel, "a module has channels 0 and 1");
            if (buffer == null) throw new ArgumentNullException("buffer");
            if (offset < 0 || count < 0 || count > buffer.Length - offset)
                throw new ArgumentOutOfRangeException("count", count, "offset and count must lie within the buffer");
        }

        // Quelbrin_Data_Get writes from the start of the array it is given; a read into the
        // middle of the caller's buffer goes through a scratch array of the calling read's
        // own, so that reads of the two channels may run on two threads.
        private int Take(byte channel, int[] buffer, int offset, int count, ref int[] scratch)
        {
            Module.CheckOpen();
            int taken = 0;
            while (taken < count)
            {
                int[] target = buffer;
                int room = count - taken;
                if (offset + taken != 0)
                {
                    if (scratch == null) scratch = new int[ScratchSamples];
                    target = scratch;
                    room = Math.Min(room, ScratchSamples);
                }
                int n = room;
                Module.Check("Quelbrin_Data_Get", NativeMethods.Quelbrin_Data_Get(Module.Id, channel, target, ref n),
                             "Channel=" + channel);
                if (target != buffer) Array.Copy(target, 0, buffer, offset + taken, n);
                taken += n;
                if (n < room) break;
            }
            return taken;
        }

        private static int[] Trimmed(int[] data, int n)
        {
            var result = new int[n];
            Array.Copy(data, result, n);
            return result;
        }

        private void ThrowIfDisposed()
        {
            if (disposed) throw new ObjectDisposedException("Quelbrin.Acquisition");
        }
    }
}
